// The file-backed stores: private modes, atomic replacement (a crash just before the rename
// leaves the old contents), persistence across new store objects and concurrent writers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "support/TestEnvironment.h"

namespace {

std::atomic<bool> gCrashAtRename{false};
constexpr int kCrashExitCode = 42;

}  // namespace

// Every rename in this test program passes through here; a death test sets the flag to end its
// child process exactly between writing a replacement file and renaming it into place.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (gCrashAtRename.load()) ::_exit(kCrashExitCode);
  using Rename = int (*)(const char*, const char*);
  static Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace {

namespace platform = palvora::platform;
namespace fs = std::filesystem;
using palvora::testing::TempDir;

// One store kind: how to write a value through a new store object, how to read it back
// through another one (as a restarted application would), and the file it lives in.
struct StoreKind {
  const char* name;
  std::function<bool(const fs::path& root, const std::string& value)> write;
  std::function<std::optional<std::string>(const fs::path& root)> read;
  fs::path file;       // relative to the root
  fs::path directory;  // the directory the store creates itself, relative to the root
};

const StoreKind kStores[] = {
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
     "config/preferences.json", "config"},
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
     "config/credentials/credentials.json", "config/credentials"},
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
     "cache/entry.txt", "cache"},
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(FileStores, FilesAreReadableByTheOwnerOnly) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    ASSERT_TRUE(kind.write(dir.path(), "first"));
    EXPECT_EQ(modeOf(dir.path() / kind.file), 0600u);
    EXPECT_EQ(modeOf(dir.path() / kind.directory), 0700u);
    // A file someone left world-readable is replaced by a private one.
    ASSERT_EQ(::chmod((dir.path() / kind.file).c_str(), 0644), 0);
    ASSERT_TRUE(kind.write(dir.path(), "second"));
    EXPECT_EQ(modeOf(dir.path() / kind.file), 0600u);
    EXPECT_EQ(kind.read(dir.path()), "second");
  }
}

TEST(FileStoresDeathTest, CrashBetweenWriteAndRenameLeavesTheOldContents) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write to this test's directory
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    ASSERT_TRUE(kind.write(dir.path(), "old contents"));
    EXPECT_EXIT(
        {
          gCrashAtRename = true;
          kind.write(dir.path(), std::string(100000, 'n'));
          ::_exit(0);  // reached only when the write never renamed
        },
        ::testing::ExitedWithCode(kCrashExitCode), "");
    EXPECT_EQ(kind.read(dir.path()), "old contents");
    // The leftover of the interrupted write does not stand in the way of the next one.
    ASSERT_TRUE(kind.write(dir.path(), "new contents"));
    EXPECT_EQ(kind.read(dir.path()), "new contents");
  }
}

TEST(FileStores, PreferencesPersistOnFlushCredentialsAtOnce) {
  TempDir dir;
  const fs::path prefsFile = dir.path() / "preferences.json";
  auto prefs = platform::makeFilePreferencesStore(prefsFile);
  prefs->set("a", 1);
  EXPECT_FALSE(platform::makeFilePreferencesStore(prefsFile)->get("a"));
  ASSERT_TRUE(prefs->flush());
  EXPECT_EQ(platform::makeFilePreferencesStore(prefsFile)->get("a"), nlohmann::json(1));
  prefs->remove("a");
  ASSERT_TRUE(prefs->flush());
  EXPECT_FALSE(platform::makeFilePreferencesStore(prefsFile)->get("a"));

  const fs::path credFile = dir.path() / "credentials" / "credentials.json";
  ASSERT_TRUE(platform::makeFileCredentialStore(credFile)->put("token", "t1"));
  EXPECT_EQ(platform::makeFileCredentialStore(credFile)->read("token"), "t1");
  ASSERT_TRUE(platform::makeFileCredentialStore(credFile)->remove("token"));
  EXPECT_FALSE(platform::makeFileCredentialStore(credFile)->read("token"));
  EXPECT_TRUE(platform::makeFileCredentialStore(credFile)->remove("never-stored"));
}

TEST(FileStores, UnreadableContentsGiveEmptyStoresThatStillWork) {
  TempDir dir;
  const fs::path prefsFile = dir.path() / "preferences.json";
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
