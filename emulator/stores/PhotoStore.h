// Photos per application: uploaded bytes waiting for their save under a random upload key,
// kept as a digest, for kUploadLifetimeMs (`photo_uploads`), and saved photos by a random id
// with each size kept once made (`photos`: the original "org", and the smaller sizes scaled
// on first request, or NULL when a size is the original's bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "stores/Store.h"

namespace palvora::emulator {

// What the store holds of one photo for one size (see PhotoStore::find).
struct PhotoSize {
  std::string app;
  Bytes original;
  std::optional<Bytes> kept;    // the size's own bytes, when made before
  bool sameAsOriginal = false;  // made before, and no smaller than the original
};

// One saved photo as the inspector lists it.
struct PhotoEntry {
  std::string id;
  std::int64_t bytes = 0;  // of the original
};

class PhotoStore {
 public:
  static constexpr const char* kOriginal = "org";
  static constexpr std::int64_t kUploadLifetimeMs = 60LL * 60 * 1000;

  PhotoStore(Store& store, const Clock& clock);

  // Keeps uploaded bytes for `owner` of `app` (expired uploads are dropped on the way); the
  // upload key the save names them by.
  std::string addUpload(const std::string& app, const std::string& owner, const Bytes& bytes);
  // Turns the upload into a photo; the new photo id, or nullopt for an unknown, someone else's
  // or expired upload.
  std::optional<std::string> save(const std::string& app, const std::string& owner,
                                  const std::string& key);
  // The original of photo `id` and what was kept of size `size`; nullopt for an unknown photo.
  std::optional<PhotoSize> find(const std::string& id, const std::string& size);
  // Keeps the bytes made for `size` (nullopt: the original's bytes serve it).
  void keepSize(const std::string& app, const std::string& id, const std::string& size,
                const std::optional<Bytes>& bytes);

  // For the inspector: how many photos `app` has, and a page of them, newest first.
  std::int64_t count(const std::string& app);
  std::vector<PhotoEntry> newestFirst(const std::string& app, std::int64_t offset,
                                      std::int64_t limit);

 private:
  Store& store_;
  const Clock& clock_;
};

}  // namespace palvora::emulator
