// The file-backed stores on every platform: persistence across new store objects, damaged
// and oversized files under a store's name (refused, kept aside, replaced) and concurrent
// writers. The platforms' own cases (modes, FIFOs and links on POSIX systems; access lists and
// reparse points on Windows) are in PosixStoresTest.cpp and WinStoresTest.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "unit/StoreKinds.h"

namespace {

using namespace palvora::testing::stores;
using palvora::testing::TempDir;

// These tests drive the file-backed stores through real files in a temporary directory. Values are
// mostly read back through a newly made store object, so a pass shows that the value reached the
// disk and not just one object's memory. The table below feeds checkHostileFileRefused for each
// store kind, and its first entry is also used by index in the byte-for-byte test, so that entry
// must stay first.
const HostileFile kHostileFiles[] = {
    {"one damaged byte",
     [](const fs::path& file, const StoreKind&) {
       // Needs a file with a quote in it: the JSON stores' files have one, while the cache entry
       // holds the bare text "good", so jsonOnly keeps this case away from it.
       std::string text = readFile(file);
       text[text.find('"')] = '\x01';
       std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
     },
     true},
    {"nested 100,000 deep",
     [](const fs::path& file, const StoreKind&) {
       // The brackets balance, so the text is well-formed JSON and only its depth is hostile.
       std::ofstream(file, std::ios::trunc)
           << "{\"k\":" << std::string(100000, '[') << std::string(100000, ']') << "}";
     },
     true},
    {"a JSON array instead of an object",
     [](const fs::path& file, const StoreKind&) { std::ofstream(file, std::ios::trunc) << "[1]"; },
     true},
    {"one byte over the size cap",
     [](const fs::path& file, const StoreKind& kind) {
       fs::resize_file(file, kind.cap + 1);  // sparse: nothing is written
     },
     false},
};

TEST(FileStores, PreferencesPersistOnFlushCredentialsAtOnce) {
  TempDir dir;
  const fs::path prefsFile = dir.path() / "preferences.json";
  auto prefs = platform::makeFilePreferencesStore(prefsFile);
  prefs->set("a", 1);
  // The value set above is still only in the first object, so a second one reading the file must
  // not find it.
  EXPECT_FALSE(platform::makeFilePreferencesStore(prefsFile)->get("a"));
  ASSERT_TRUE(prefs->flush());
  EXPECT_EQ(platform::makeFilePreferencesStore(prefsFile)->get("a"), nlohmann::json(1));
  prefs->remove("a");
  ASSERT_TRUE(prefs->flush());
  EXPECT_FALSE(platform::makeFilePreferencesStore(prefsFile)->get("a"));

  // The credentials directory does not exist yet; the first put has to create it.
  const fs::path credFile = dir.path() / "credentials" / "credentials.json";
  ASSERT_TRUE(platform::makeFileCredentialStore(credFile)->put("token", "t1"));
  EXPECT_EQ(platform::makeFileCredentialStore(credFile)->read("token"), "t1");
  ASSERT_TRUE(platform::makeFileCredentialStore(credFile)->remove("token"));
  EXPECT_FALSE(platform::makeFileCredentialStore(credFile)->read("token"));
  // Removing a key that was never stored counts as success.
  EXPECT_TRUE(platform::makeFileCredentialStore(credFile)->remove("never-stored"));
}

TEST(FileStores, UnreadableContentsGiveEmptyStoresThatStillWork) {
  TempDir dir;
  const fs::path prefsFile = dir.path() / "preferences.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store opens it.
  std::ofstream(prefsFile) << "{ not json";
  auto prefs = platform::makeFilePreferencesStore(prefsFile);
  EXPECT_FALSE(prefs->get("a"));
  prefs->set("a", "b");
  ASSERT_TRUE(prefs->flush());
  EXPECT_EQ(platform::makeFilePreferencesStore(prefsFile)->get("a"), nlohmann::json("b"));

  // A credential item of a foreign kind is no credential.
  const fs::path credFile = dir.path() / "credentials.json";
  std::ofstream(credFile) << R"({"n": 5})";
  EXPECT_FALSE(platform::makeFileCredentialStore(credFile)->read("n"));
}

TEST(FileStores, HostileFilesAreRefusedKeptAsideAndReplaced) {
  for (const auto& kind : kStores) {
    // Of the 12 pairs 9 are really checked: four for each JSON store, and the size cap alone for
    // the cache. A failed ASSERT leaves only the helper, so the remaining pairs still run.
    for (const auto& hostile : kHostileFiles) checkHostileFileRefused(kind, hostile);
  }
}

TEST(FileStores, DamagedFileIsKeptByteForByte) {
  for (const auto& kind : kStores) {
    if (!kind.keepsDamaged) continue;
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path file = dir.path() / kind.file;
    ASSERT_TRUE(kind.write(dir.path(), "precious"));
    kHostileFiles[0].place(file, kind);
    // Taken before the read, which moves the damaged file to its ".corrupt" name.
    const std::string damaged = readFile(file);
    EXPECT_FALSE(kind.read(dir.path()));
    ASSERT_TRUE(kind.write(dir.path(), "new"));
    EXPECT_EQ(readFile(fs::path(file) += ".corrupt"), damaged);
  }
}

TEST(FileStores, ConcurrentCredentialWritersLoseNothing) {
  TempDir dir;
  const fs::path credFile = dir.path() / "credentials.json";
  auto store = platform::makeFileCredentialStore(credFile);
  constexpr int kThreads = 8;
  constexpr int kItems = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kItems; ++i) {
        // All 160 keys differ, so an update lost between threads shows up below as a missing item.
        store->put("item-" + std::to_string(t) + "-" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto reread = platform::makeFileCredentialStore(credFile);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kItems; ++i) {
      EXPECT_EQ(reread->read("item-" + std::to_string(t) + "-" + std::to_string(i)),
                std::to_string(i));
    }
  }
}

}  // namespace
