// Content objects per application: stored in SQLite, and kept parsed in memory (loaded on
// first use of an application, updated on every write) so searches read records directly.
//
// Records are immutable once published: a write replaces the record, so a snapshot taken
// earlier stays valid and unchanged while the caller walks it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/Store.h"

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

  // Every record of `app`, in insertion order.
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

 private:
  struct AppContents {
    std::map<std::string, ContentPtr> byPath;
    std::map<std::int64_t, ContentPtr> bySeq;
    // The records in insertion order, built on the first search after a write and shared
    // by every search until the next one, so a search does not copy the whole set.
    std::shared_ptr<const std::vector<ContentPtr>> ordered;
  };
  AppContents& loaded(const std::string& app);
  void publish(AppContents& contents, ContentPtr record);

  Store& store_;
  std::map<std::string, AppContents> apps_;  // guarded by the store's lock
};

// The reply form of a record (the "entry" of create, update, get and search replies):
// {"content":{"data","path","name","createDate","updateDate","site","privacy"},
//  "owner":{"nodeName"}, "type":{"typeName"}}.
nlohmann::json contentEntryJson(const ContentRecord& record, const std::string& site);

}  // namespace palvora::emulator
