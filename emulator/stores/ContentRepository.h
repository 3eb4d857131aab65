// Content objects per application, stored in SQLite and read from it on demand: nothing is
// kept in memory between requests, so the emulator's size does not grow with its data.
// Searches are answered by SQL over the stored objects (see QueryEngine and SqlSearch).
//
// A record handed out is a copy: later writes do not change it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/SqlSearch.h"
#include "stores/Store.h"

namespace palvora::emulator {

struct ContentRecord {
  std::int64_t seq = 0;  // insertion order, never reused
  std::string path;      // "/lumivoldcontents/123"
  std::string contentType;
  nlohmann::json data = nlohmann::json::object();  // always an object
  std::string ownerId;                             // the user id, or the application's site id
  bool ownedByUser = false;                        // false: the application owns it
  std::int64_t createdMs = 0;
  std::int64_t updatedMs = 0;

  std::string name() const;    // last path segment
  std::string parent() const;  // the path without its last segment
};

using ContentPtr = std::shared_ptr<const ContentRecord>;

class ContentRepository {
 public:
  explicit ContentRepository(Store& store);

  // Every record of `app`, in insertion order (read in full: for tests and the reference
  // engine, never for searches).
  std::shared_ptr<const std::vector<ContentPtr>> snapshot(const std::string& app);
  // The record at `path`, or nullptr.
  ContentPtr find(const std::string& app, const std::string& path);

  // Stores a new record; nullptr when `path` is taken. Joins an enclosing store transaction.
  ContentPtr insert(const std::string& app, const std::string& path, const std::string& contentType,
                    const nlohmann::json& data, const std::string& ownerId, bool ownedByUser,
                    std::int64_t atMs);
  // Replaces the data and type of the record at `path`; nullptr when there is none.
  ContentPtr replace(const std::string& app, const std::string& path,
                     const std::string& contentType, const nlohmann::json& data, std::int64_t atMs);
  // Removes the record at `path`; false when there was none.
  bool remove(const std::string& app, const std::string& path);

  // The columns `scan` expects its statement to select, in order.
  static constexpr const char* kColumns =
      "seq, path, content_type, data, owner_id, owned_by_user, created_ms, updated_ms";
  // Runs a statement selecting kColumns and hands over each of its first `upTo` rows as a record
  // (rows whose data is not an object are skipped with a warning); the rows after those are only
  // counted. Returns the number of rows the statement gave.
  std::size_t scan(const std::string& sql, const std::vector<SqlValue>& params,
                   const std::function<void(ContentRecord&&)>& onRecord,
                   std::size_t upTo = static_cast<std::size_t>(-1));
  // The same on a search's read connection (see Store::read).
  static std::size_t scan(Store::Reader& reader, const std::string& sql,
                          const std::vector<SqlValue>& params,
                          const std::function<void(ContentRecord&&)>& onRecord,
                          std::size_t upTo = static_cast<std::size_t>(-1));

  Store& store() { return store_; }
  SearchIndexes& indexes() { return indexes_; }

 private:
  Store& store_;
  SearchTables searchTables_;
  SearchIndexes indexes_;
};

// The reply form of a record (the "entry" of create, update, get and search replies):
// {"content":{"data","path","name","createDate","updateDate","site","privacy"},
//  "owner":{"nodeName"}, "type":{"typeName"}}.
nlohmann::json contentEntryJson(const ContentRecord& record, const std::string& site);

}  // namespace palvora::emulator
