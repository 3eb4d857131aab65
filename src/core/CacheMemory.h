// The cache's memory, for any installed CacheDirectory:
// - the writer: entries the request path stores are written behind the caller, through the
//   directory's own write(), by one thread the library owns. Until an entry is written, a read
//   of it through the functions below answers the queued bytes; a direct write or a removal of
//   the same entry first drops the queued one and waits for any entry write in progress, so the
//   directory always ends with the last change made. Entries still queued when the process
//   exits normally are written before it ends.
// - the parsed forms of recently read entries, so that a repeated hit maps a parsed reply
//   instead of reading and parsing its file again. A remembered entry answers only while its
//   entry is the version it was read from (the directory's stamp(), or its bytes when the
//   directory gives no stamp); any change, by this process or another, makes the next lookup
//   read it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"

namespace palvora::detail {

// One cache entry as read: its bytes and its parsed form, and the content objects a search
// maps from it (made by the first hit that asks for them, then shared by the later hits on the
// same version of the file).
struct ParsedEntry {
  using Contents = std::vector<std::shared_ptr<const PalvoraContent>>;

  ParsedEntry(platform::Bytes bytes, nlohmann::json json)
      : bytes(std::move(bytes)), json(std::move(json)) {}

  // The contents `map` makes of `json`, made once; `map` runs under the entry's lock.
  std::shared_ptr<const Contents> contents(const std::function<Contents()>& map) const;

  const platform::Bytes bytes;
  const nlohmann::json json;

 private:
  mutable Mutex mutex_;
  mutable std::shared_ptr<const Contents> contents_ GUARDED_BY(mutex_);
};

// The version of an entry: "q" and a number while it is queued, "d" and the directory's
// stamp() otherwise; absent when the directory cannot say.
using EntryVersion = std::optional<std::string>;

// --- the writer

// Stores `bytes` as the entry `name`, written behind the caller. An entry larger than the
// queue, or one met by a full queue, is written now; an entry identical to the one this writer
// last wrote, while the directory's stamp says it is unchanged, is not written again. True
// when it was queued or stored.
bool storeEntryBehind(const std::shared_ptr<platform::CacheDirectory>& directory,
                      const std::string& name, const platform::Bytes& bytes);
// Writes the entry now, in place of any queued one.
bool writeEntry(const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name,
                const platform::Bytes& bytes);
// Removes the entry and any queued one; true when one was removed.
bool removeEntry(const std::shared_ptr<platform::CacheDirectory>& directory,
                 const std::string& name);
// The entry: the queued bytes, or the directory's.
std::optional<platform::Bytes> readEntry(const std::shared_ptr<platform::CacheDirectory>& directory,
                                         const std::string& name);
// The entry with the version read (stamped before it is read, so that a change meanwhile is
// seen by the next lookup).
struct VersionedEntry {
  platform::Bytes bytes;
  EntryVersion version;
};
std::optional<VersionedEntry> readVersionedEntry(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name);
// The version of the entry in force now.
EntryVersion entryVersion(const std::shared_ptr<platform::CacheDirectory>& directory,
                          const std::string& name);
// The directory's names with those of its queued entries.
std::optional<std::vector<std::string>> listEntries(
    const std::shared_ptr<platform::CacheDirectory>& directory);
// Waits until every queued entry is written (or failed).
void drainEntryWrites();

// For a directory's own operations (the default directory's), so that an application's
// wrapper calling them directly keeps the writer's guarantees: the entry queued for it (its
// bytes and number), the names queued for it, and a change made in place of its queued entry
// (`change` is told whether one was dropped).
std::optional<std::pair<platform::Bytes, std::uint64_t>> queuedEntryOf(
    const platform::CacheDirectory* directory, const std::string& name);
std::optional<std::uint64_t> queuedNumberOf(const platform::CacheDirectory* directory,
                                            const std::string& name);
std::vector<std::string> queuedNamesOf(const platform::CacheDirectory* directory);
bool changeEntryOf(const platform::CacheDirectory* directory, const std::string& name,
                   const std::function<bool(bool dropped)>& change);

// --- the parsed entries

// The entry `name` of `directory` when it was remembered from the version it holds now;
// null otherwise. It is shared and read-only: a caller copies what it keeps.
std::shared_ptr<const ParsedEntry> rememberedEntry(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name);

// For a directory that names no versions of its entries (one whose stamp() says nothing,
// such as an application's own): the entry `name` remembered from exactly these bytes,
// as just read; null otherwise. A hit then maps nothing again, whatever the directory.
std::shared_ptr<const ParsedEntry> rememberedWithBytes(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name,
    const platform::Bytes& bytes);

// Remembers a copy of the entry (its bytes and what they parse to), read from the version of
// `name` that `version` identifies (absent: recognised by its bytes). Entries larger than a
// small cap are not kept; the least recently used entry makes room.
void rememberEntry(const std::shared_ptr<platform::CacheDirectory>& directory,
                   const std::string& name, const EntryVersion& version,
                   const platform::Bytes& bytes, const nlohmann::json& json);

}  // namespace palvora::detail
