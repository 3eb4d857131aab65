// The parsed forms of recently read cache entries, so that a repeated hit maps a parsed reply
// instead of reading and parsing its file again. A remembered entry answers only while its
// file is the version it was read from (see platform::detail::EntryStamp); any change to the
// file, by this process or another, makes the next lookup read it again.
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
#include "platform/AtomicFile.h"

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

// The entry `name` of `directory` when it was remembered from the version the file holds now;
// null otherwise. It is shared and read-only: a caller copies what it keeps.
std::shared_ptr<const ParsedEntry> rememberedEntry(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name);

// For a directory that names no versions of its entries (any directory but the file-backed
// one, such as an application's own): the entry `name` remembered from exactly these bytes,
// as just read; null otherwise. A hit then maps nothing again, whatever the directory.
std::shared_ptr<const ParsedEntry> rememberedWithBytes(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name,
    const platform::Bytes& bytes);

// Remembers a copy of the entry (its bytes and what they parse to), read from the version of
// `name` that `stamp` identifies (absent: recognised by its bytes). Entries larger than a
// small cap are not kept; the least recently used entry makes room.
void rememberEntry(const std::shared_ptr<platform::CacheDirectory>& directory,
                   const std::string& name,
                   const std::optional<platform::detail::EntryStamp>& stamp,
                   const platform::Bytes& bytes, const nlohmann::json& json);

}  // namespace palvora::detail
