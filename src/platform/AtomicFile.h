// Whole-file helpers for the file-backed stores. Every file is read without following a
// symbolic link, only when it is a regular file of ours below a size cap, and never blocks
// (a FIFO planted under an entry's name is refused, not waited on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform::detail {

// The largest cache entry read back: the default cap on one reply.
constexpr std::size_t kMaxCacheEntryBytes = std::size_t{64} << 20;
// The largest preferences or credentials file read (they hold a few short records).
constexpr std::size_t kMaxStoreFileBytes = std::size_t{4} << 20;

// Identifies one version of a cache entry's file: its device, inode, size and modification and
// change times. Every replacement is a new file, so a replaced entry has a new stamp; only an
// in-place rewrite by another program, to the same size within one tick of the file system's
// clock, would go unseen.
struct EntryStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds
  bool operator==(const EntryStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
};

// What became of a read. Missing is the ordinary absence; every other failure has a reason.
enum class ReadStatus { Ok, Missing, Refused };

struct StoredFile {
  ReadStatus status = ReadStatus::Missing;
  Bytes bytes;         // the whole file when Ok
  std::string reason;  // why it was refused, in words, when Refused
  EntryStamp stamp;    // the file read, when Ok
};

// The state of a directory that holds our files.
enum class DirectoryStatus { Ready, Missing, Refused };

// Checks `directory`: it must be a directory owned by this user; a wider mode than 0700 is set
// back to 0700. With `create` a missing one is made, with any missing parents (mode 0700).
// A refusal is logged.
DirectoryStatus preparePrivateDirectory(const std::filesystem::path& directory, bool create);

// How a replacement reaches the disk: durable files (preferences, credentials) are flushed
// before the rename and the directory after it; cache entries are not (a cache may lose its
// newest entry in a power cut, never hold a torn one).
enum class Durability { Flushed, Unflushed };

// Writes a temporary 0600 file beside `file` and renames it over `file`; true on success.
// `inode`, when given, receives the inode of the file written.
bool writeFileAtomically(const std::filesystem::path& file, const void* data, std::size_t size,
                         Durability durability, std::uint64_t* inode = nullptr);

// Reads the whole of `file` when it is a regular file owned by this user, no larger than
// `maxBytes`, and not a symbolic link.
StoredFile readStoredFile(const std::filesystem::path& file, std::size_t maxBytes);

// --- The primitives with one definition per platform (posix/PosixFiles.cpp, win/WinFiles.cpp)

// True for a character that no file name the stores make may hold (a separator, a NUL, and on
// Windows the characters its names cannot hold).
bool unsafeInFileName(char c);

// The stamp of `file` when it is a regular file (a link, or a reparse point, is not followed
// and gives none).
std::optional<EntryStamp> regularFileStamp(const std::filesystem::path& file);

// True when anything (a file, a link, a directory) is at `path`; a link is not followed.
bool entryExists(const std::filesystem::path& path);

// The names directly inside `directory`, or nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listDirectory(const std::filesystem::path& directory);

// Removes one file (never a directory's contents).
enum class RemoveStatus { Removed, Missing, Failed };
RemoveStatus removeFile(const std::filesystem::path& file);

// Renames `from` to `to`, replacing a file there; on failure `reason` says why.
bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string& reason);

// Identifies this process (a forked child has another).
std::uint64_t processId();

// A path as UTF-8 text, and back: file names are UTF-8 everywhere in the library (on Windows
// they reach the system through the wide-character API).
inline std::string pathText(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path textPath(const std::string& text) {
  return std::filesystem::u8path(text);
}

// Waits until every cache entry queued behind the callers is stored (or failed). The writer is
// the cache's (core/CacheMemory.cpp); tests and benchmarks wait on it through this name.
void drainCacheWrites();

}  // namespace palvora::platform::detail
