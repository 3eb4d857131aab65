/*
 * Keeps each application's content records in the contents table and, once loaded, as parsed
 * objects in memory. Methods that read or write records take the store's lock and go through
 * loaded(), which reads the table on an application's first use. Writes run their SQL statement
 * first and then change the maps; lookups after the first load need no query. The hooks registered
 * in the constructor discard the copies on a reset or a rollback, so the next call loads them
 * afresh.
 */
#include "emulator/ContentRepository.h"

#include <iostream>

#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"

namespace palvora::emulator {

// For "/lumivoldcontents/123" the last slash is at index 17, so the result is "123". A path
// without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string ContentRecord::name() const {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ContentRecord::parent() const { return parentOf(path); }

ContentRepository::ContentRepository(Store& store) : store_(store) {
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS contents ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " app TEXT NOT NULL,"
      " path TEXT NOT NULL,"
      " content_type TEXT NOT NULL,"
      " data TEXT NOT NULL,"
      " owner_id TEXT NOT NULL,"
      " owned_by_user INTEGER NOT NULL,"
      " created_ms INTEGER NOT NULL,"
      " updated_ms INTEGER NOT NULL,"
      " UNIQUE (app, path));");
  store_.addAppTable("contents");
  store_.onReset([this](const std::string& app) {
    auto guard = store_.lock();
    apps_.erase(app);
  });
  // After a rollback the copies may hold writes that never reached the database.
  store_.onRollback([this] {
    auto guard = store_.lock();
    apps_.clear();
  });
}

// The caller must hold the store's lock, since apps_ is read and filled here. The returned
// reference lasts until a hook erases the entry; adding other applications does not move it,
// because std::map keeps its nodes in place.
ContentRepository::AppContents& ContentRepository::loaded(const std::string& app) {
  auto found = apps_.find(app);
  if (found != apps_.end()) return found->second;
  // Filled apart from apps_ and moved in only after the query has finished, so an exception midway
  // leaves no half-loaded application that later calls would take for complete.
  AppContents contents;
  store_.exec(
      "SELECT seq, path, content_type, data, owner_id, owned_by_user, created_ms, updated_ms"
      " FROM contents WHERE app = ? ORDER BY seq",
      {app}, [&](const Row& row) {
        auto record = std::make_shared<ContentRecord>();
        record->seq = row.integer(0);
        record->path = row.text(1);
        record->contentType = row.text(2);
        // With exceptions turned off, text that is not valid JSON parses to a discarded value,
        // which is not an object either, so the check below covers both cases.
        nlohmann::json data = nlohmann::json::parse(row.text(3), nullptr, false);
        if (!data.is_object()) {
          std::cerr << "palvora-emulator: skipping a stored record whose data is not an object\n";
          return;
        }
        record->data = std::move(data);
        record->ownerId = row.text(4);
        record->ownedByUser = row.integer(5) != 0;
        record->createdMs = row.integer(6);
        record->updatedMs = row.integer(7);
        publish(contents, std::move(record));
      });
  return apps_.emplace(app, std::move(contents)).first->second;
}

// Puts the record under its path and its seq, replacing an older version in both. Dropping ordered
// only releases this reference: a caller still walking an earlier snapshot keeps that list alive.
void ContentRepository::publish(AppContents& contents, ContentPtr record) {
  contents.byPath[record->path] = record;
  contents.bySeq[record->seq] = record;
  contents.ordered.reset();
}

std::shared_ptr<const std::vector<ContentPtr>> ContentRepository::snapshot(
    const std::string& app) {
  auto guard = store_.lock();
  AppContents& contents = loaded(app);
  if (!contents.ordered) {
    auto out = std::make_shared<std::vector<ContentPtr>>();
    out->reserve(contents.bySeq.size());
    for (const auto& [seq, record] : contents.bySeq) out->push_back(record);
    contents.ordered = std::move(out);
  }
  return contents.ordered;
}

ContentPtr ContentRepository::find(const std::string& app, const std::string& path) {
  auto guard = store_.lock();
  AppContents& contents = loaded(app);
  auto found = contents.byPath.find(path);
  return found == contents.byPath.end() ? nullptr : found->second;
}

ContentPtr ContentRepository::insert(const std::string& app, const std::string& path,
                                     const std::string& contentType, const nlohmann::json& data,
                                     const std::string& ownerId, bool ownedByUser,
                                     std::int64_t atMs) {
  auto guard = store_.lock();
  AppContents& contents = loaded(app);
  if (contents.byPath.count(path)) return nullptr;
  store_.exec(
      "INSERT INTO contents (app, path, content_type, data, owner_id, owned_by_user, created_ms,"
      " updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {app, path, contentType, jsonText(data), ownerId, std::int64_t{ownedByUser ? 1 : 0}, atMs,
       atMs});
  auto record = std::make_shared<ContentRecord>();
  // The row id is that of the connection's latest insert, so it must be read before another INSERT
  // can run.
  record->seq = store_.queryInteger("SELECT last_insert_rowid()").value_or(0);
  record->path = path;
  record->contentType = contentType;
  record->data = data;
  record->ownerId = ownerId;
  record->ownedByUser = ownedByUser;
  record->createdMs = atMs;
  record->updatedMs = atMs;
  publish(contents, record);
  return record;
}

ContentPtr ContentRepository::replace(const std::string& app, const std::string& path,
                                      const std::string& contentType, const nlohmann::json& data,
                                      std::int64_t atMs) {
  auto guard = store_.lock();
  AppContents& contents = loaded(app);
  auto found = contents.byPath.find(path);
  if (found == contents.byPath.end()) return nullptr;
  store_.exec(
      "UPDATE contents SET content_type = ?, data = ?, updated_ms = ? WHERE app = ? AND path = ?",
      {contentType, jsonText(data), atMs, app, path});
  // Starts from a copy of the old record so that seq, owner and creation time carry over; with the
  // same seq the new version takes the old one's place in the order.
  auto record = std::make_shared<ContentRecord>(*found->second);
  record->contentType = contentType;
  record->data = data;
  record->updatedMs = atMs;
  publish(contents, record);
  return record;
}

bool ContentRepository::remove(const std::string& app, const std::string& path) {
  auto guard = store_.lock();
  AppContents& contents = loaded(app);
  auto found = contents.byPath.find(path);
  if (found == contents.byPath.end()) return false;
  store_.exec("DELETE FROM contents WHERE app = ? AND path = ?", {app, path});
  // bySeq goes first because its key is read through found, which the next erase invalidates.
  contents.bySeq.erase(found->second->seq);
  contents.byPath.erase(found);
  contents.ordered.reset();
  return true;
}

nlohmann::json contentEntryJson(const ContentRecord& record, const std::string& site) {
  nlohmann::json content = {
      {MC_CONTENT_DATA, record.data},
      {MC_CONTENT_PATH, record.path},
      {"name", record.name()},
      {MC_CONTENT_CREATE_DATE, formatDate(record.createdMs)},
      {MC_CONTENT_UPDATE_DATE, formatDate(record.updatedMs)},
      {MC_CONTENT_SITE, site},
      {"privacy", UC_PRIVACY_PUBLIC},
  };
  return {
      {MC_CONTENT, std::move(content)},
      {MC_OWNER, {{MC_OWNER_NODE_NAME, record.ownerId}}},
      {MC_TYPE, {{MC_TYPE_TYPENAME, record.contentType}}},
  };
}

}  // namespace palvora::emulator
