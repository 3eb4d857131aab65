// Whole-file helpers for the file-backed stores. Every file is read without following a
// symbolic link, only when it is a regular file of ours below a size cap, and never blocks
// (a FIFO planted under an entry's name is refused, not waited on).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform::detail {

// The largest cache entry read back: the default cap on one reply.
constexpr std::size_t kMaxCacheEntryBytes = std::size_t{64} << 20;
// The largest preferences or credentials file read (they hold a few short records).
constexpr std::size_t kMaxStoreFileBytes = std::size_t{4} << 20;

// What became of a read. Missing is the ordinary absence; every other failure has a reason.
enum class ReadStatus { Ok, Missing, Refused };

struct StoredFile {
  ReadStatus status = ReadStatus::Missing;
  Bytes bytes;         // the whole file when Ok
  std::string reason;  // why it was refused, in words, when Refused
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
bool writeFileAtomically(const std::filesystem::path& file, const void* data, std::size_t size,
                         Durability durability);

// Reads the whole of `file` when it is a regular file owned by this user, no larger than
// `maxBytes`, and not a symbolic link.
StoredFile readStoredFile(const std::filesystem::path& file, std::size_t maxBytes);

// Stores a reply in the cache for the request path. The file-backed directory writes it on a
// thread of its own behind the caller (reads through it see the entry at once; entries queued
// at a normal exit are written first); any other directory, a large entry or a full queue is
// written now. True when it was stored or queued.
bool storeCacheEntry(CacheDirectory& directory, const std::string& name, const Bytes& bytes);

}  // namespace palvora::platform::detail
