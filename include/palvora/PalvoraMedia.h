/// @file
/// A photo attached to a content object: bytes to upload, then the stored photo's address.
///
/// Threads: one media object is used by one thread at a time; the content operation that uploads
/// it owns it until it has delivered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"

namespace palvora::detail {
struct Operations;
}  // namespace palvora::detail

PALVORA_API_BEGIN

/// A photo attached to a content object.
class PalvoraMedia : public std::enable_shared_from_this<PalvoraMedia> {
 public:
  /// Raw bytes.
  using Bytes = std::vector<std::uint8_t>;
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;

  /// The stored sizes of a photo; any other value reads as PhotoSizeOriginal.
  enum PhotoSize : int {
    PhotoSizeOriginal = 0,
    PhotoSizeThumbnail = 1,
    PhotoSizeSmall = 2,
    PhotoSizeMedium = 3,
    PhotoSizeLarge = 4,
  };

  PalvoraMedia() = default;
  /// A new photo holding the image bytes to upload.
  static std::shared_ptr<PalvoraMedia> initWithData(Bytes data);
  /// A new photo with nothing set (used for photos read back from a content object).
  static std::shared_ptr<PalvoraMedia> init();

  /// Replaces the image bytes to upload.
  void setData(Bytes data) { data_ = std::move(data); }

  /// The address of a size: every "/org" of the url replaced by the size's suffix; absent
  /// without a url.
  Text getUrlWithPhotoSize(PhotoSize size) const;
  /// The photo in its uploaded size, downloaded; absent on failure or without a url.
  std::optional<Bytes> getData() const;
  /// The photo in the given size, downloaded; absent on failure or without a url.
  std::optional<Bytes> getDataWithPhotoSize(PhotoSize size) const;

  /// Uploads the bytes (upload entry, upload, save) and stores the new address in url.
  /// Absent, with url unchanged, when a request fails or a reply lacks what a later step needs.
  Text saveWithAppId(const Text& appId, const Text& contentPath, const Text& viewerId);
  /// As above; `error` says why the photo was not stored (the failing step's error).
  Text saveWithAppId(const Text& appId, const Text& contentPath, const Text& viewerId,
                     std::optional<PalvoraError>* error);

  /// The upload entry reply as a map holding "site", "domain" and "path" where present.
  static std::map<std::string, std::string> setUploadEntryParamsWithData(
      const std::optional<Bytes>& data);
  /// The "uploadKey" of an upload reply, or absent.
  static Text setUpSwfUploadResponseParams(const std::optional<Bytes>& data);

  ///@{
  /// The stored photo's address, absent before the upload.
  const Text& url() const { return url_; }
  void setUrl(Text value) { url_ = std::move(value); }
  ///@}
  ///@{
  /// The content field the photo belongs to.
  const Text& key() const { return key_; }
  void setKey(Text value) { key_ = std::move(value); }
  ///@}

 private:
  friend struct palvora::detail::Operations;
  std::optional<Bytes> data_;
  Text url_;
  Text key_;
};

PALVORA_API_END
