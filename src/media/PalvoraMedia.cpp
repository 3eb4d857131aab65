// Photos: upload in three requests, sized addresses and downloads.
#include "palvora/PalvoraMedia.h"

#include <utility>

#include "core/Json.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"

using nlohmann::json;
using palvora::detail::member;

namespace {

// A text member, with a number given in decimal; absent for anything else.
std::optional<std::string> textMember(const json* object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return palvora::detail::textOf(value);
  return std::nullopt;
}

const char* suffixOf(PalvoraMedia::PhotoSize size) {
  switch (size) {
    case PalvoraMedia::PhotoSizeThumbnail:
      return "/thumbnail";
    case PalvoraMedia::PhotoSizeSmall:
      return "/small";
    case PalvoraMedia::PhotoSizeMedium:
      return "/medium";
    case PalvoraMedia::PhotoSizeLarge:
      return "/large";
    default:
      return nullptr;
  }
}

}  // namespace

std::shared_ptr<PalvoraMedia> PalvoraMedia::initWithData(Bytes data) {
  auto media = std::make_shared<PalvoraMedia>();
  media->setData(std::move(data));
  return media;
}

std::shared_ptr<PalvoraMedia> PalvoraMedia::init() { return std::make_shared<PalvoraMedia>(); }

PalvoraMedia::Text PalvoraMedia::getUrlWithPhotoSize(PhotoSize size) const {
  if (!url_) return std::nullopt;
  const char* suffix = suffixOf(size);
  if (!suffix) return url_;
  static const std::string kOriginal = "/org";
  std::string address;
  std::size_t from = 0;
  for (std::size_t at; (at = url_->find(kOriginal, from)) != std::string::npos;
       from = at + kOriginal.size()) {
    address.append(*url_, from, at - from);
    address += suffix;
  }
  address.append(*url_, from, std::string::npos);
  return address;
}

std::optional<PalvoraMedia::Bytes> PalvoraMedia::getData() const {
  return getDataWithPhotoSize(PhotoSizeOriginal);
}

std::optional<PalvoraMedia::Bytes> PalvoraMedia::getDataWithPhotoSize(PhotoSize size) const {
  Text address = getUrlWithPhotoSize(size);
  if (!address) return std::nullopt;
  // Straight through the platform: photo addresses take no token or SDK parameters.
  return palvora::platform::transport()->fetch(*address);
}

std::map<std::string, std::string> PalvoraMedia::setUploadEntryParamsWithData(
    const std::optional<Bytes>& data) {
  std::map<std::string, std::string> params;
  std::optional<json> reply = palvora::detail::parseJson(data);
  if (!reply) return params;
  if (Text site = textMember(&*reply, UC_SITE)) params[UC_SITE] = *site;
  if (Text domain = textMember(&*reply, UC_DOMAIN)) params[UC_DOMAIN] = *domain;
  const json* albums = member(*reply, UC_ALBUM_LIST);
  if (albums && albums->is_array() && !albums->empty()) {
    if (Text path = textMember(member(&albums->front(), MC_CONTENT), MC_PATH)) {
      params[UC_PATH] = *path;
    }
  }
  return params;
}

PalvoraMedia::Text PalvoraMedia::setUpSwfUploadResponseParams(const std::optional<Bytes>& data) {
  std::optional<json> reply = palvora::detail::parseJson(data);
  return reply ? textMember(&*reply, UC_UPLOAD_KEY) : std::nullopt;
}

PalvoraMedia::Text PalvoraMedia::saveWithAppId(const Text& appId, const Text& contentPath,
                                               const Text& viewerId) {
  // Nothing to upload: no request is worth sending.
  if (!data_) return std::nullopt;
  auto client = PalvoraClient::sharedInstance();

  // 1. Upload entry: the site, domain and album the photo goes to. Absent arguments are left
  // out of the request.
  PalvoraClient::Parameters entryParams{
      {UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, UC_PALVORA_DOMAIN}};
  if (contentPath) entryParams[UC_UPLOAD_URL_PARAMS_CONTENT_PATH] = *contentPath;
  if (viewerId) entryParams[UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID] = *viewerId;
  if (appId) entryParams[UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID] = *appId;
  std::optional<PalvoraError> ignored;
  auto entry = setUploadEntryParamsWithData(
      client->sendWithUrl(UC_UPLOAD_URL, entryParams, UC_HTTP_GET, false, &ignored));
  auto site = entry.find(UC_SITE);
  auto domain = entry.find(UC_DOMAIN);
  auto album = entry.find(UC_PATH);
  if (site == entry.end() || domain == entry.end() || album == entry.end()) return std::nullopt;

  // 2. Upload of the bytes.
  Text uploadKey = setUpSwfUploadResponseParams(client->sendWithHttpBoddy(
      *data_, UC_SWF_URL,
      {{UC_SWF_URL_PARAMS_UPLOAD_TYPE, "image_" + site->second + "_" + domain->second}},
      UC_HTTP_POST, &ignored));
  if (!uploadKey) return std::nullopt;

  // 3. Save into the album; the reply holds the stored photo's base address.
  PalvoraClient::Parameters saveParams{
      {UC_SAVE_PHOTO_URL_PARAMS_ALBUM, album->second},
      {UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, *uploadKey},
      {UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN, UC_CDN_DOMAIN},
      {UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID, site->second},
      {UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, domain->second}};
  if (viewerId) saveParams[UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID] = *viewerId;
  std::optional<json> saved = palvora::detail::parseJson(
      client->sendWithUrl(UC_SAVE_PHOTO_URL, saveParams, UC_HTTP_GET, false, &ignored));
  if (!saved) return std::nullopt;
  const json* photoData =
      member(member(member(*saved, MC_PALVORA_MEDIA_PHOTO), MC_PALVORA_MEDIA_CONTENT),
             MC_PALVORA_MEDIA_DATA);
  const json* thumbnail = member(photoData, MC_PALVORA_MEDIA_THUMBNAIL_URL);
  if (!thumbnail || !thumbnail->is_string()) return std::nullopt;

  url_ = thumbnail->get<std::string>() + "/org";
  return url_;
}
