// The file-backed stores: private modes, atomic replacement (a crash just before the rename
// leaves the old contents), persistence across new store objects and concurrent writers;
// hostile files under a store's name (damaged, links, FIFOs, huge, deep) and foreign or open
// directories.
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
#include "platform/AtomicFile.h"
#include "support/TestEnvironment.h"

namespace {

std::atomic<bool> gCrashAtRename{false};
constexpr int kCrashExitCode = 42;

}  // namespace

// Every rename in this test program passes through here (a plain rename, and the exchange of
// names that replaces an existing cache entry); a death test sets the flag to end its child
// process exactly between writing a replacement file and renaming it into place.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (gCrashAtRename.load()) ::_exit(kCrashExitCode);
  using Rename = int (*)(const char*, const char*);
  static Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}
extern "C" int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                         unsigned int flags) noexcept {
  if (gCrashAtRename.load()) ::_exit(kCrashExitCode);
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(fromDirectory, from, toDirectory, to, flags);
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
  std::size_t cap;     // the largest file it reads
  bool keepsDamaged;   // a file it cannot use is kept as "<name>.corrupt"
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

bool logged(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Something hostile put where a store keeps its file. `place` leaves it at `file` (the
// store's directory exists); `damages` says whether it is a damaged store file, which only
// the JSON stores can tell (a cache entry is bytes, judged by its reader).
struct HostileFile {
  const char* what;
  std::function<void(const fs::path& file, const StoreKind& kind)> place;
  bool jsonOnly;
};

const HostileFile kHostileFiles[] = {
    {"one damaged byte",
     [](const fs::path& file, const StoreKind&) {
       std::string text = readFile(file);
       text[text.find('"')] = '\x01';
       std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
     },
     true},
    {"nested 100,000 deep",
     [](const fs::path& file, const StoreKind&) {
       std::ofstream(file, std::ios::trunc)
           << "{\"k\":" << std::string(100000, '[') << std::string(100000, ']') << "}";
     },
     true},
    {"a JSON array instead of an object",
     [](const fs::path& file, const StoreKind&) { std::ofstream(file, std::ios::trunc) << "[1]"; },
     true},
    {"a symbolic link to a FIFO",
     [](const fs::path& file, const StoreKind&) {
       fs::path fifo = file.parent_path() / "fifo";
       ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
       fs::remove(file);
       fs::create_symlink(fifo, file);
     },
     false},
    {"a FIFO",
     [](const fs::path& file, const StoreKind&) {
       fs::remove(file);
       ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
     },
     false},
    {"a symbolic link to /dev/zero",
     [](const fs::path& file, const StoreKind&) {
       fs::remove(file);
       fs::create_symlink("/dev/zero", file);
     },
     false},
    {"a symbolic link to a good file",
     [](const fs::path& file, const StoreKind&) {
       fs::path real = file.parent_path() / "elsewhere";
       fs::rename(file, real);
       fs::create_symlink(real, file);
     },
     false},
    {"one byte over the size cap",
     [](const fs::path& file, const StoreKind& kind) {
       fs::resize_file(file, kind.cap + 1);  // sparse: nothing is written
     },
     false},
};

TEST(FileStores, HostileFilesAreRefusedKeptAsideAndReplaced) {
  for (const auto& kind : kStores) {
    for (const auto& hostile : kHostileFiles) {
      if (hostile.jsonOnly && !kind.keepsDamaged) continue;
      SCOPED_TRACE(std::string(kind.name) + ": " + hostile.what);
      TempDir dir;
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
        EXPECT_TRUE(logged(log.lines(), kept.string()));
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
    const std::string damaged = readFile(file);
    EXPECT_FALSE(kind.read(dir.path()));
    ASSERT_TRUE(kind.write(dir.path(), "new"));
    EXPECT_EQ(readFile(fs::path(file) += ".corrupt"), damaged);
  }
}

TEST(FileStores, OpenDirectoriesAreClosedForeignOnesRefused) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path directory = dir.path() / kind.directory;
    ASSERT_TRUE(kind.write(dir.path(), "first"));

    // A directory of ours that someone opened up is made private again.
    ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
    {
      palvora::testing::LogCapture log;
      EXPECT_EQ(kind.read(dir.path()), "first");
      ASSERT_TRUE(kind.write(dir.path(), "second"));
      EXPECT_EQ(modeOf(directory), 0700u);
      EXPECT_TRUE(logged(log.lines(), "0700"));
    }

    // A shared (sticky) directory is never ours: nothing is read from it or written into it.
    ASSERT_EQ(::chmod(directory.c_str(), 01777), 0);
    {
      palvora::testing::LogCapture log;
      EXPECT_FALSE(kind.read(dir.path()));
      EXPECT_FALSE(kind.write(dir.path(), "third"));
      EXPECT_EQ(modeOf(directory), 01777u);
      EXPECT_TRUE(logged(log.lines(), directory.string()));
    }
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);

    // One that belongs to another user is refused the same way (needs root to set up).
    if (::chown(directory.c_str(), 65534, 65534) != 0) continue;
    palvora::testing::LogCapture log;
    EXPECT_FALSE(kind.read(dir.path()));
    EXPECT_FALSE(kind.write(dir.path(), "fourth"));
    EXPECT_TRUE(logged(log.lines(), "another user"));
    EXPECT_EQ(readFile(dir.path() / kind.file).find("fourth"), std::string::npos);
    ASSERT_EQ(::chown(directory.c_str(), ::geteuid(), ::getegid()), 0);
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
