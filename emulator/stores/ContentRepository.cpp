#include "stores/ContentRepository.h"

#include <iostream>

#include "base/Protocol.h"

namespace palvora::emulator {

std::string ContentRecord::name() const {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ContentRecord::parent() const { return parentOf(path); }

namespace {

// Creates the contents table before the search tables that refer to it.
Store& withContentsTable(Store& store) {
  store.addSchema(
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
  store.addAppTable("contents");
  return store;
}

}  // namespace

ContentRepository::ContentRepository(Store& store)
    : store_(withContentsTable(store)), searchTables_(store), indexes_(store) {
  store_.onReset([this](const std::string& app) { indexes_.dropApp(app); });
  store_.onRollback([this] { indexes_.forget(); });
}

namespace {

// Hands a row of kColumns to `onRecord` as a record, the first `upTo` of them (see scan).
Store::RowCallback recordReader(std::size_t& rows, std::size_t upTo,
                                const std::function<void(ContentRecord&&)>& onRecord) {
  return [&rows, upTo, &onRecord](const Row& row) {
    if (rows++ >= upTo) return;
    ContentRecord record;
    record.seq = row.integer(0);
    record.path = row.text(1);
    record.contentType = row.text(2);
    nlohmann::json data = nlohmann::json::parse(row.text(3), nullptr, false);
    if (!data.is_object()) {
      std::cerr << "palvora-emulator: skipping a stored record whose data is not an object\n";
      return;
    }
    record.data = std::move(data);
    record.ownerId = row.text(4);
    record.ownedByUser = row.integer(5) != 0;
    record.createdMs = row.integer(6);
    record.updatedMs = row.integer(7);
    onRecord(std::move(record));
  };
}

}  // namespace

std::size_t ContentRepository::scan(const std::string& sql, const std::vector<SqlValue>& params,
                                    const std::function<void(ContentRecord&&)>& onRecord,
                                    std::size_t upTo) {
  std::size_t rows = 0;
  store_.exec(sql, params, recordReader(rows, upTo, onRecord));
  return rows;
}

std::size_t ContentRepository::scan(Store::Reader& reader, const std::string& sql,
                                    const std::vector<SqlValue>& params,
                                    const std::function<void(ContentRecord&&)>& onRecord,
                                    std::size_t upTo) {
  std::size_t rows = 0;
  reader.exec(sql, params, recordReader(rows, upTo, onRecord));
  return rows;
}

std::shared_ptr<const std::vector<ContentPtr>> ContentRepository::snapshot(const std::string& app) {
  auto out = std::make_shared<std::vector<ContentPtr>>();
  scan(std::string("SELECT ") + kColumns + " FROM contents WHERE app = ? ORDER BY seq", {app},
       [&](ContentRecord&& record) {
         out->push_back(std::make_shared<ContentRecord>(std::move(record)));
       });
  return out;
}

ContentPtr ContentRepository::find(const std::string& app, const std::string& path) {
  ContentPtr found;
  scan(std::string("SELECT ") + kColumns + " FROM contents WHERE app = ? AND path = ?", {app, path},
       [&](ContentRecord&& record) { found = std::make_shared<ContentRecord>(std::move(record)); });
  return found;
}

ContentPtr ContentRepository::insert(const std::string& app, const std::string& path,
                                     const std::string& contentType, const nlohmann::json& data,
                                     const std::string& ownerId, bool ownedByUser,
                                     std::int64_t atMs) {
  StoreLock guard(store_.mutex());
  if (store_.queryInteger("SELECT 1 FROM contents WHERE app = ? AND path = ?", {app, path})) {
    return nullptr;
  }
  auto record = std::make_shared<ContentRecord>();
  store_.transaction([&] {
    store_.exec(
        "INSERT INTO contents (app, path, content_type, data, owner_id, owned_by_user, "
        "created_ms, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING seq",
        {app, path, contentType, jsonText(data), ownerId, std::int64_t{ownedByUser ? 1 : 0}, atMs,
         atMs},
        [&](const Row& row) { record->seq = row.integer(0); });
    searchTables_.write(record->seq, app, path, contentType, data);
  });
  record->path = path;
  record->contentType = contentType;
  record->data = data;
  record->ownerId = ownerId;
  record->ownedByUser = ownedByUser;
  record->createdMs = atMs;
  record->updatedMs = atMs;
  return record;
}

ContentPtr ContentRepository::replace(const std::string& app, const std::string& path,
                                      const std::string& contentType, const nlohmann::json& data,
                                      std::int64_t atMs) {
  StoreLock guard(store_.mutex());
  ContentPtr found = find(app, path);
  if (!found) return nullptr;
  store_.transaction([&] {
    store_.exec(
        "UPDATE contents SET content_type = ?, data = ?, updated_ms = ? WHERE app = ? AND "
        "path = ?",
        {contentType, jsonText(data), atMs, app, path});
    searchTables_.remove(found->seq);
    searchTables_.write(found->seq, app, path, contentType, data);
  });
  auto record = std::make_shared<ContentRecord>(*found);
  record->contentType = contentType;
  record->data = data;
  record->updatedMs = atMs;
  return record;
}

bool ContentRepository::remove(const std::string& app, const std::string& path) {
  StoreLock guard(store_.mutex());
  const auto seq =
      store_.queryInteger("SELECT seq FROM contents WHERE app = ? AND path = ?", {app, path});
  if (!seq) return false;
  store_.transaction([&] {
    store_.exec("DELETE FROM contents WHERE seq = ?", {*seq});
    searchTables_.remove(*seq);
  });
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
