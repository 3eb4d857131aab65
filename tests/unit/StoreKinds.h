// The file-backed stores as the store tests see them: each store kind (write through a new
// store object, read back through another), and the check that a hostile file put under a
// store's name is refused, kept aside and replaced. Shared by the portable store tests and
// the ones of each platform.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"
#include "support/TestEnvironment.h"

namespace palvora::testing::stores {

namespace platform = palvora::platform;
namespace fs = std::filesystem;

// One store kind: how to write a value through a new store object, how to read it back
// through another one (as a restarted application would), and the file it lives in.
struct StoreKind {
  const char* name;
  std::function<bool(const fs::path& root, const std::string& value)> write;
  std::function<std::optional<std::string>(const fs::path& root)> read;
  fs::path file;       // relative to the root
  fs::path directory;  // the directory the store creates itself, relative to the root
  std::size_t cap;     // the largest file it reads
  bool keepsDamaged;   // a file it cannot use is kept as "<name>.corrupt"
};

inline const StoreKind kStores[] = {
    {"preferences",
     [](const fs::path& root, const std::string& value) {
       auto store = platform::makeFilePreferencesStore(root / "config" / "preferences.json");
       store->set("k", value);
       return store->flush();
     },
     [](const fs::path& root) -> std::optional<std::string> {
       auto value =
           platform::makeFilePreferencesStore(root / "config" / "preferences.json")->get("k");
       if (!value || !value->is_string()) return std::nullopt;
       return value->get<std::string>();
     },
     "config/preferences.json", "config", platform::detail::kMaxStoreFileBytes, true},
    {"credentials",
     [](const fs::path& root, const std::string& value) {
       return platform::makeFileCredentialStore(root / "config" / "credentials" /
                                                "credentials.json")
           ->put("k", value);
     },
     [](const fs::path& root) {
       return platform::makeFileCredentialStore(root / "config" / "credentials" /
                                                "credentials.json")
           ->read("k");
     },
     "config/credentials/credentials.json", "config/credentials",
     platform::detail::kMaxStoreFileBytes, true},
    {"cache directory",
     [](const fs::path& root, const std::string& value) {
       return platform::makeFileCacheDirectory(root / "cache")
           ->write("entry.txt", platform::Bytes(value.begin(), value.end()));
     },
     [](const fs::path& root) -> std::optional<std::string> {
       auto bytes = platform::makeFileCacheDirectory(root / "cache")->read("entry.txt");
       if (!bytes) return std::nullopt;
       return std::string(bytes->begin(), bytes->end());
     },
     "cache/entry.txt", "cache", platform::detail::kMaxCacheEntryBytes, false},
};

inline bool logged(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Something hostile put where a store keeps its file. `place` leaves it at `file` (the
// store's directory exists); `jsonOnly` says whether it is a damaged store file, which only
// the JSON stores can tell (a cache entry is bytes, judged by its reader).
struct HostileFile {
  const char* what;
  std::function<void(const fs::path& file, const StoreKind& kind)> place;
  bool jsonOnly;
};

// Puts `hostile` where the store of `kind` keeps its file and checks that it is refused at once
// (logged, without blocking or reading forever), kept aside when the store keeps damaged files,
// and replaced by a regular file on the next write.
inline void checkHostileFileRefused(const StoreKind& kind, const HostileFile& hostile) {
  if (hostile.jsonOnly && !kind.keepsDamaged) return;
  SCOPED_TRACE(std::string(kind.name) + ": " + hostile.what);
  palvora::testing::TempDir dir;
  const fs::path file = dir.path() / kind.file;
  ASSERT_TRUE(kind.write(dir.path(), "good"));
  hostile.place(file, kind);
  const auto before = fs::symlink_status(file);
  palvora::testing::LogCapture log;

  // Read at once, without blocking on a FIFO or reading /dev/zero forever.
  EXPECT_FALSE(kind.read(dir.path()));
  EXPECT_TRUE(logged(log.lines(), kind.file.filename().string())) << "no line names it";

  fs::path kept = file;
  kept += ".corrupt";
  if (kind.keepsDamaged) {
    // Kept as it was (a link stays a link), under the name the log line gives.
    EXPECT_TRUE(logged(log.lines(), fs::path(kept).make_preferred().string()));
    EXPECT_EQ(fs::symlink_status(kept).type(), before.type());
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
  // The store works again: a new value replaces what was there by a regular file.
  ASSERT_TRUE(kind.write(dir.path(), "new"));
  EXPECT_EQ(kind.read(dir.path()), "new");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  if (kind.keepsDamaged) {
    EXPECT_EQ(fs::symlink_status(kept).type(), before.type());
  }
}

}  // namespace palvora::testing::stores
