// Fuzz target for the stored files: the input is the contents of the preferences file, the
// credentials file and a cache entry, read back through the file stores as a restarted
// application reads them.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "FuzzInput.h"
#include "palvora/PalvoraCache.h"

namespace {

void writeFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace platform = palvora::platform;
  const std::filesystem::path& root = palvora::fuzz::quietPlatform();
  // A fresh directory each run: nothing is renamed over a file of an earlier run (which costs
  // a disk flush on ext4).
  std::error_code ec;
  std::filesystem::remove_all(root / "run", ec);
  const std::filesystem::path preferences = root / "run" / "preferences.json";
  const std::filesystem::path credentials = root / "run" / "credentials" / "credentials.json";
  writeFile(preferences, data, size);
  writeFile(credentials, data, size);
  writeFile(root / "run" / "cache" / "entry.txt", data, size);

  auto prefs = platform::makeFilePreferencesStore(preferences);
  (void)prefs->get("currentUser");
  (void)prefs->get("twitterUserName");
  (void)platform::makeFileCredentialStore(credentials)->read("currentUserToken");
  (void)platform::makeFileCacheDirectory(root / "run" / "cache")->read("entry.txt");

  // The stored current user, read the way a restart reads it.
  platform::setPreferences(prefs);
  platform::setCredentials(platform::makeFileCredentialStore(credentials));
  (void)PalvoraCache::getUserFromCacheWithKey();
  return 0;
}
