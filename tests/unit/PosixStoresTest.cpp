// The file-backed stores on POSIX systems: private modes, atomic replacement (a crash just
// before the rename leaves the old contents), FIFOs and symbolic links under a store's name,
// and foreign or open directories.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "palvora/PalvoraPlatform.h"
#include "unit/StoreKinds.h"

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

using namespace palvora::testing::stores;
using palvora::testing::TempDir;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What only a POSIX system can put under a store's name.
const HostileFile kPosixHostileFiles[] = {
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
};

TEST(FileStores, FifosAndLinksAreRefusedKeptAsideAndReplaced) {
  for (const auto& kind : kStores) {
    for (const auto& hostile : kPosixHostileFiles) checkHostileFileRefused(kind, hostile);
  }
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

}  // namespace
