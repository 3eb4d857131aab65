#include "query/SqlSearch.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <vector>

#include "base/Protocol.h"
#include "query/QueryEngine.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

// The side tables' layout; a database whose recorded version is lower gets them made and
// filled again. 2: positions keyed by (sequence, field) instead of a table and an index.
// 3: the content types and parent paths each application has held (content_kinds,
// content_parents). 4: the objects' searchable mark (indexed in batches) and its watermark
// (content_search_marked); nothing else to fill, so a version 3 database only gains them.
constexpr std::int64_t kSearchSchemaVersion = 4;
constexpr std::size_t kMaxFieldBytes = 256;
constexpr int kMaxDepth = 64;

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool inexact(const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case Json::value_t::array:
    case Json::value_t::object:
      if (depth > kMaxDepth) return true;
      for (const auto& element : value) {
        if (inexact(element, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool isIndexName(const std::string& name) {
  if (name.rfind("contents_key_", 0) != 0) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string sqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> jsonPathLiteral(std::string_view field) {
  if (field.size() > kMaxFieldBytes || !validUtf8(field)) return std::nullopt;
  for (char c : field) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  std::string path = "$.\"";
  path += field;
  path += '"';
  return sqlLiteral(path);
}

std::string sortKeyExpression(const std::string& p) {
  // Two JSON calls per row: the kind, then the value (NULL when absent) for every kind but
  // the three that share the blob.
  return "(CASE json_type(data, " + p +
         ") WHEN 'array' THEN x'' WHEN 'object' THEN x'' WHEN 'null' THEN x'' ELSE data ->> " + p +
         " END)";
}

bool hasInexactValue(const Json& value) { return inexact(value, 0); }

SearchTables::SearchTables(Store& store) : store_(store) {
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS content_search_schema ("
      " name TEXT PRIMARY KEY,"
      " version INTEGER NOT NULL);");
  store_.addAppTable("content_positions");
  store_.addAppTable("content_inexact");
  store_.addAppTable("content_kinds");
  store_.addAppTable("content_parents");

  StoreLock guard(store_.mutex());
  const auto version =
      store_.queryInteger("SELECT version FROM content_search_schema WHERE name = 'side-tables'")
          .value_or(0);
  // Objects stored before the mark existed are all in the indexes already: marked.
  if (!store_.queryInteger(
          "SELECT 1 FROM pragma_table_info('contents') WHERE name = 'searchable'")) {
    store_.exec("ALTER TABLE contents ADD COLUMN searchable INTEGER NOT NULL DEFAULT 1");
  }
  // The positions are kept in (sequence, field) order, so an object's rows are found without an
  // index of their own: a create writes one index page fewer.
  const std::string tables =
      "CREATE TABLE IF NOT EXISTS content_positions ("
      " seq INTEGER NOT NULL,"
      " app TEXT NOT NULL,"
      " field TEXT NOT NULL,"
      " lat REAL NOT NULL,"
      " lon REAL NOT NULL,"
      // 1 for a position outside -90..90, -180..180, which a circle cannot bound.
      " odd INTEGER NOT NULL,"
      " PRIMARY KEY (seq, field)) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS content_positions_area ON content_positions"
      " (app, odd, lat, lon);"
      "CREATE TABLE IF NOT EXISTS content_inexact ("
      " seq INTEGER PRIMARY KEY,"
      " app TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS content_inexact_app ON content_inexact (app);"
      // Every content type and parent path an application's objects have had (kept when the
      // objects go): a search's type or folder that every one of them shares tests nothing,
      // and without that term the search is answered from an index alone.
      "CREATE TABLE IF NOT EXISTS content_kinds ("
      " app TEXT NOT NULL,"
      " content_type TEXT NOT NULL,"
      " PRIMARY KEY (app, content_type)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS content_parents ("
      " app TEXT NOT NULL,"
      " parent TEXT NOT NULL,"
      " PRIMARY KEY (app, parent)) WITHOUT ROWID;"
      // Every object whose sequence number is at most `through` is marked searchable.
      "CREATE TABLE IF NOT EXISTS content_search_marked ("
      " id INTEGER PRIMARY KEY CHECK (id = 1),"
      " through INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS contents_app_seq ON contents (app, seq);"
      // A user's own objects (what a user's token sees), newest first; only objects users
      // own are in it, so the application's own creates do not write it.
      "CREATE INDEX IF NOT EXISTS contents_user_owner ON contents (app, owner_id, seq)"
      " WHERE owned_by_user = 1;";
  if (version >= 3) {
    store_.addSchema(tables);
    if (version < kSearchSchemaVersion) {
      store_.exec("UPDATE content_search_schema SET version = ? WHERE name = 'side-tables'",
                  {kSearchSchemaVersion});
    }
    return;
  }
  // Data stored by an emulator without these tables, or with an older layout of them: they are
  // made again and filled once, a row at a time.
  std::size_t filled = 0;
  store_.transaction([&] {
    store_.exec("DROP TABLE IF EXISTS content_positions");
    store_.addSchema(tables);
    store_.exec("DELETE FROM content_inexact");
    store_.exec("SELECT seq, app, path, content_type, data FROM contents", {}, [&](const Row& row) {
      const Json data = Json::parse(row.text(4), nullptr, false);
      if (!data.is_object()) return;
      write(row.integer(0), row.text(1), row.text(2), row.text(3), data);
      ++filled;
    });
    store_.exec(
        "INSERT OR REPLACE INTO content_search_schema (name, version) VALUES ('side-tables', ?)",
        {kSearchSchemaVersion});
  });
  if (filled > 0) {
    std::cerr << "palvora-emulator: prepared " << filled << " stored objects for searching\n";
  }
}

std::string searchParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // No folder, or an empty last segment: a parent no folder search drops its term for.
  if (slash == std::string::npos || slash + 1 == path.size()) return std::string();
  return path.substr(0, slash);
}

void SearchTables::write(std::int64_t seq, const std::string& app, const std::string& path,
                         const std::string& contentType, const Json& data) {
  // Both usually exist already: then nothing is written.
  store_.exec("INSERT OR IGNORE INTO content_kinds (app, content_type) VALUES (?, ?)",
              {app, contentType});
  store_.exec("INSERT OR IGNORE INTO content_parents (app, parent) VALUES (?, ?)",
              {app, searchParentOf(path)});
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!endsWith(it.key(), MC_LOCATION_FIELD_SUFFIX) || !it->is_string()) continue;
    const auto point = parsePosition(it->get_ref<const std::string&>());
    if (!point) continue;
    const bool odd = !(std::fabs(point->latitude) <= 90 && std::fabs(point->longitude) <= 180);
    store_.exec(
        "INSERT INTO content_positions (seq, app, field, lat, lon, odd) VALUES (?, ?, ?, ?, ?, ?)",
        {seq, app, it.key(), point->latitude, point->longitude, std::int64_t{odd ? 1 : 0}});
  }
  if (hasInexactValue(data)) {
    store_.exec("INSERT OR REPLACE INTO content_inexact (seq, app) VALUES (?, ?)", {seq, app});
  }
}

void SearchTables::remove(std::int64_t seq) {
  store_.exec("DELETE FROM content_positions WHERE seq = ?", {seq});
  store_.exec("DELETE FROM content_inexact WHERE seq = ?", {seq});
}

SearchIndexes::SearchIndexes(Store& store) : store_(store) {
  // Statistics read from a sample of rows per index: enough for the planner to tell a
  // field that picks a few objects from one that every object shares.
  store_.exec("PRAGMA analysis_limit = 1000");
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS content_search_indexes ("
      " app TEXT NOT NULL,"
      " field TEXT NOT NULL,"
      " name TEXT NOT NULL,"
      " PRIMARY KEY (app, field));");
  // Objects a stop left unmarked (a kill between their commit and their batch) are marked
  // before anything searches. When that cannot be written now (a full disk), the emulator
  // still starts: the first search tries again, and fails clearly if it cannot either.
  StoreLock guard(store_.mutex());
  int marked = 0;
  try {
    store_.transaction([&]() REQUIRES(store_.mutex()) { marked = markBatch(); });
  } catch (const StoreError& e) {
    markedThrough_.reset();  // as it was, read again
    std::cerr << "palvora-emulator: the search indexes will take in the latest creates at the "
                 "first search: "
              << e.what() << "\n";
    return;
  }
  waiting_.store(false, std::memory_order_release);
  if (marked > 0) {
    std::cerr << "palvora-emulator: indexed " << marked
              << " stored objects created before the last stop\n";
  }
}

std::int64_t SearchIndexes::markedThrough() {
  if (!markedThrough_) {
    markedThrough_ =
        store_.queryInteger("SELECT through FROM content_search_marked WHERE id = 1").value_or(0);
  }
  return *markedThrough_;
}

int SearchIndexes::markBatch() {
  const std::int64_t through = markedThrough();
  const int marked =
      store_.exec("UPDATE contents SET searchable = 1 WHERE seq > ? AND searchable = 0", {through});
  sinceBatch_ = 0;
  const std::int64_t newest =
      store_.queryInteger("SELECT max(seq) FROM contents").value_or(through);
  if (newest > through) {
    store_.exec("INSERT OR REPLACE INTO content_search_marked (id, through) VALUES (1, ?)",
                {newest});
    markedThrough_ = newest;
  }
  return marked;
}

bool SearchIndexes::defersCreates(const std::string& app) {
  StoreLock guard(store_.mutex());
  load(app);
  palvora::detail::MutexLock lock(mutex_);
  const auto found = known_.find(app);
  return found != known_.end() && !found->second.empty();
}

void SearchIndexes::deferred() {
  StoreLock guard(store_.mutex());
  waiting_.store(true, std::memory_order_release);
  if (++sinceBatch_ >= kBatchCreates) markBatch();
}

void SearchIndexes::catchUp() {
  if (!waiting_.load(std::memory_order_acquire)) return;
  StoreLock guard(store_.mutex());
  // Inside another transaction the marks would not be committed yet: they are made, and the
  // next search looks again.
  const bool own = !store_.inTransaction();
  store_.transaction([&]() REQUIRES(store_.mutex()) { markBatch(); });
  // Under the lock: no create stored unmarked since, and the marks are committed.
  if (own) waiting_.store(false, std::memory_order_release);
}

std::string SearchIndexes::indexStatement(const std::string& name, const std::string& app,
                                          const std::string& pathLiteral) {
  // The application is the index's condition, not a column: an entry holds the key and the
  // sequence number alone, which halves the work a create spends on each index.
  return "CREATE INDEX IF NOT EXISTS " + name + " ON contents (" + sortKeyExpression(pathLiteral) +
         ", seq DESC) WHERE app = " + sqlLiteral(app) + " AND " + kIndexedTerm;
}

void SearchIndexes::load(const std::string& app) {
  {
    palvora::detail::MutexLock lock(mutex_);
    if (known_.count(app)) return;
  }
  std::set<std::string> fields;
  // Indexes made by an earlier version held the application as their first column, or held
  // every object of the application, marked or not: each is made again in the current layout
  // (once, the first time the application searches or creates).
  std::vector<std::pair<std::string, std::string>> older;  // name, field
  store_.exec(
      "SELECT i.field, i.name, m.sql FROM content_search_indexes i JOIN sqlite_master m"
      " ON m.type = 'index' AND m.name = i.name WHERE i.app = ?",
      {app}, [&](const Row& row) {
        fields.insert(row.text(0));
        const std::string sql = row.text(2);
        if (sql.find(" ON contents (app, ") != std::string::npos ||
            sql.find(kIndexedTerm) == std::string::npos) {
          older.emplace_back(row.text(1), row.text(0));
        }
      });
  if (!older.empty()) {
    store_.transaction([&] {
      for (const auto& [name, field] : older) {
        const auto path = jsonPathLiteral(field);
        if (!isIndexName(name) || !path) continue;
        store_.exec("DROP INDEX IF EXISTS " + name);
        store_.exec(indexStatement(name, app, *path));
      }
    });
    analyze();
  }
  palvora::detail::MutexLock lock(mutex_);
  known_.emplace(app, std::move(fields));
}

bool SearchIndexes::settled(const std::string& app, const std::string& field,
                            std::optional<std::string>* index) {
  palvora::detail::MutexLock lock(mutex_);
  auto found = known_.find(app);
  if (found == known_.end()) return false;
  if (found->second.count(field)) {
    *index = nameOf(app, field);
    return true;
  }
  if (found->second.size() >= kMaxPerApp) {
    *index = std::nullopt;
    return true;
  }
  return false;
}

std::size_t SearchIndexes::count(const std::string& app) {
  StoreLock guard(store_.mutex());
  load(app);
  palvora::detail::MutexLock lock(mutex_);
  return known_[app].size();
}

std::string SearchIndexes::nameOf(const std::string& app, const std::string& field) {
  char name[40];
  std::snprintf(name, sizeof name, "contents_key_%016llx",
                static_cast<unsigned long long>(fnv1a(app + '\0' + field)));
  return name;
}

std::optional<std::string> SearchIndexes::use(const std::string& app, const std::string& field,
                                              const std::string& pathLiteral) {
  // A field already indexed (or an application without room for another index) is answered
  // without the store's lock; making an index takes it, and looks again under it.
  std::optional<std::string> index;
  if (settled(app, field, &index)) return index;
  StoreLock guard(store_.mutex());
  load(app);
  if (settled(app, field, &index)) return index;
  if (app.find('\0') != std::string::npos || !validUtf8(app)) return std::nullopt;
  const std::string name = nameOf(app, field);
  store_.transaction([&] {
    store_.exec(indexStatement(name, app, pathLiteral));
    store_.exec("INSERT OR REPLACE INTO content_search_indexes (app, field, name) VALUES (?, ?, ?)",
                {app, field, name});
  });
  {
    palvora::detail::MutexLock lock(mutex_);
    known_[app].insert(field);
  }
  analyze();
  return name;
}

void SearchIndexes::searched() {
  if ((searches_.fetch_add(1, std::memory_order_relaxed) + 1) % kAnalyzeEvery == 0) analyze();
}

void SearchIndexes::analyze() {
  StoreLock guard(store_.mutex());
  store_.exec("ANALYZE contents");
  // Other connections read the statistics only when they open.
  store_.refreshReaders();
}

void SearchIndexes::dropApp(const std::string& app) {
  StoreLock guard(store_.mutex());
  std::vector<std::string> names;
  store_.exec("SELECT name FROM content_search_indexes WHERE app = ?", {app},
              [&](const Row& row) { names.push_back(row.text(0)); });
  store_.transaction([&] {
    for (const auto& name : names) {
      if (isIndexName(name)) store_.exec("DROP INDEX IF EXISTS " + name);
    }
    store_.exec("DELETE FROM content_search_indexes WHERE app = ?", {app});
  });
  palvora::detail::MutexLock lock(mutex_);
  known_.erase(app);
}

void SearchIndexes::forget() {
  {
    StoreLock guard(store_.mutex());
    markedThrough_.reset();
  }
  waiting_.store(true, std::memory_order_release);
  palvora::detail::MutexLock lock(mutex_);
  known_.clear();
}

}  // namespace palvora::emulator
