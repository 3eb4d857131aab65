/*
 * Stores content objects as rows with their data as JSON text, and answers queries over them.
 * insert, replace and remove each change the row and its search tables in one transaction, under
 * the store's mutex. A search builds a ContentFilter, SQL terms plus the values bound to them in
 * order, and runs it through the Read that read() passes to its body. Full rows become records in
 * recordReader, whichever path they came by. The functions at the end list objects by name and
 * give the JSON form of one.
 */
#include "stores/ContentRepository.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/Protocol.h"

namespace palvora::emulator {

// "a/b/c" gives "c"; a path without a slash is its own name.
std::string ContentRecord::name() const {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ContentRecord::parent() const { return parentOf(path); }

namespace {

// Creates the contents table before the search tables that refer to it.
Store& withContentsTable(Store& store) {
  // AUTOINCREMENT keeps the seq of a deleted row from being given out again, so a larger seq means
  // a later insert; the newest-first orders below rely on that.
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
      // 0 until the object is in its application's search indexes (SearchIndexes).
      " searchable INTEGER NOT NULL DEFAULT 1,"
      " UNIQUE (app, path));");
  store.addAppTable("contents");
  return store;
}

}  // namespace

// The contents table is made while store_ is being initialised, so store_ must be declared before
// searchTables_ and indexes_ in the class: members are initialised in that order, not in the order
// of this list.
ContentRepository::ContentRepository(Store& store)
    : store_(withContentsTable(store)), searchTables_(store), indexes_(store) {
  // Both callbacks hold `this`, so the repository must stay at its address for as long as the
  // store may call them.
  store_.onReset([this](const std::string& app) { indexes_.dropApp(app); });
  store_.onRollback([this] { indexes_.forget(); });
}

namespace {

// Hands a row of kColumns to `onRecord` as a record, the first `upTo` of them (see scan).
Store::RowCallback recordReader(std::size_t& rows, std::size_t upTo,
                                const RecordCallback& onRecord) {
  // `rows` and `onRecord` are held by reference, so the callback may be used only while the
  // statement it was made for runs. Rows past `upTo` are still counted: with `upTo` 10 and eleven
  // rows, ten records are handed over and `rows` ends at 11, which tells the caller that there is
  // more.
  return [&rows, upTo, &onRecord](const Row& row) {
    if (rows++ >= upTo) return;
    ContentRecord record;
    record.seq = row.integer(0);
    record.path = row.text(1);
    record.contentType = row.text(2);
    // With exceptions off, malformed text parses to a discarded value, which is not an object
    // either, so both cases end in the skip below. The skipped row stays counted.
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

// Returns the rows read, which can exceed the records handed over (see recordReader).
std::size_t ContentRepository::scan(const std::string& sql, const std::vector<SqlValue>& params,
                                    const RecordCallback& onRecord, std::size_t upTo) {
  std::size_t rows = 0;
  store_.exec(sql, params, recordReader(rows, upTo, onRecord));
  return rows;
}

// Terms and values must grow together, because each ? is matched by its position. AND binds
// tighter than OR, so a `more` with an OR at its top level must bring its own parentheses.
void ContentFilter::add(const std::string& more, const std::vector<SqlValue>& moreValues) {
  terms += " AND " + more;
  values.insert(values.end(), moreValues.begin(), moreValues.end());
}

ContentFilter ContentFilter::by(const std::optional<std::string>& name) const {
  ContentFilter filter = *this;
  filter.index = name;
  return filter;
}

ContentFilter ContentRepository::ofApplication(const std::string& app) {
  // The application is written into the terms as a literal, so `values` starts empty and the first
  // value added later belongs to the first ? added.
  return ContentFilter{"app = " + sqlLiteral(app), {}, std::nullopt};
}

ContentFilter ContentRepository::inexactObjects(const std::string& app) {
  return ContentFilter{
      "seq IN (SELECT seq FROM content_inexact WHERE app = ?)", {app}, std::nullopt};
}

// Finds objects through their rows in content_positions. The longitude ranges are alternatives:
// 170 to 180 and -180 to -170 give " AND (lon BETWEEN ? AND ? OR lon BETWEEN ? AND ?)". With no
// range, longitude is not restricted.
ContentFilter ContentRepository::positionsIn(const std::string& app, const PositionArea& area) {
  const std::string field = area.field ? " AND field = ?" : "";
  std::string lon;
  std::vector<SqlValue> lonValues;
  for (std::size_t k = 0; k < area.longitudes.size(); ++k) {
    lon += k ? " OR lon BETWEEN ? AND ?" : " AND (lon BETWEEN ? AND ?";
    lonValues.emplace_back(area.longitudes[k].first);
    lonValues.emplace_back(area.longitudes[k].second);
  }
  if (!lon.empty()) lon += ")";
  ContentFilter filter;
  // The order follows the placeholders: application, latitudes, longitude pairs, then the field if
  // there is one.
  filter.values = {app, area.latLow, area.latHigh};
  filter.values.insert(filter.values.end(), lonValues.begin(), lonValues.end());
  if (area.field) filter.values.emplace_back(*area.field);
  const std::string within = " lat BETWEEN ? AND ?" + lon + field;
  // For a box, rows with odd 1 are tested against the area like the others.
  if (area.box) {
    filter.terms = "seq IN (SELECT seq FROM content_positions WHERE app = ? AND odd IN (0, 1) AND" +
                   within + ")";
    return filter;
  }
  // Otherwise rows with odd 1 are taken whatever their latitude and longitude, so the filter can
  // match objects outside the area. The second SELECT has its own placeholders, hence the
  // application and field appended again below.
  filter.terms = "seq IN (SELECT seq FROM content_positions WHERE app = ? AND odd = 0 AND" +
                 within + " UNION ALL SELECT seq FROM content_positions WHERE app = ? AND odd = 1" +
                 field + ")";
  filter.values.emplace_back(app);
  if (area.field) filter.values.emplace_back(*area.field);
  return filter;
}

// catchUp runs before the reader is opened, so its changes are in place when `body` starts. The
// Read lives only for this call, so `body` must not keep a reference to it.
void ContentRepository::read(const std::function<void(Read&)>& body) {
  indexes_.catchUp();
  store_.read([&](Store::Reader& reader) {
    Read read(reader);
    body(read);
  });
}

namespace {

// Runs `statement(from)` with `from` the table and the filter's index hint, or without the hint
// when there is none or the hinted statement fails (the index went with a reset meanwhile).
template <class Statement>
auto hinted(const ContentFilter& filter, const Statement& statement) {
  // INDEXED BY is binding in SQLite: a statement naming an index that is missing or unusable fails
  // instead of choosing another plan. `statement` may therefore run twice and must start its
  // results afresh each time. An error of the unhinted run reaches the caller.
  if (filter.index) {
    try {
      return statement("contents INDEXED BY " + *filter.index);
    } catch (const StoreError&) {
    }
  }
  return statement(std::string("contents"));
}

}  // namespace

bool ContentRepository::Read::heldObjects(const std::string& app) {
  return reader_.queryInteger("SELECT 1 FROM content_kinds WHERE app = ? LIMIT 1", {app})
      .has_value();
}

// Looks for one counterexample, so the answer is also true when the application has no rows in
// content_kinds.
bool ContentRepository::Read::everyObjectHasType(const std::string& app, const std::string& type) {
  return !reader_.queryInteger(
      "SELECT 1 FROM content_kinds WHERE app = ? AND content_type <> ? LIMIT 1", {app, type});
}

bool ContentRepository::Read::everyObjectUnder(const std::string& app, const std::string& folder) {
  // Objects under p have the parent p or one starting "p/"; any other parent is outside.
  return !reader_.queryInteger(
      "SELECT 1 FROM content_parents WHERE app = ?1 AND (parent < ?2 OR "
      "(parent > ?2 AND parent < ?3) OR parent >= ?4) LIMIT 1",
      {app, folder, folder + "/", folder + "0"});
}

bool ContentRepository::Read::holdsInexactValues(const std::string& app) {
  return reader_.queryInteger("SELECT 1 FROM content_inexact WHERE app = ? LIMIT 1", {app})
      .has_value();
}

// An estimate as old as the statistics, not a count. atof stops at the first space, so "5000 1200
// 1" gives 5000; without a row for the index the result is 0.
double ContentRepository::Read::storedObjects() {
  try {
    double n = 0;
    reader_.exec(
        "SELECT stat FROM sqlite_stat1 WHERE tbl = 'contents' AND idx = 'contents_app_seq'", {},
        [&](const Row& row) {
          // "rows rows-per-application 1": the rows, since the sampled statistics
          // (analysis_limit) cap the second figure near the sample's size.
          n = std::atof(row.text(0).c_str());
        });
    return n;
  } catch (const StoreError&) {
    return 0;  // no statistics yet
  }
}

bool ContentRepository::Read::exists(const ContentFilter& filter) {
  return hinted(filter, [&](const std::string& from) {
    return reader_
        .queryInteger("SELECT 1 FROM " + from + " WHERE " + filter.terms + " LIMIT 1",
                      filter.values)
        .has_value();
  });
}

std::size_t ContentRepository::Read::count(const ContentFilter& filter) {
  return hinted(filter, [&](const std::string& from) {
    return static_cast<std::size_t>(
        reader_
            .queryInteger("SELECT COUNT(*) FROM " + from + " WHERE " + filter.terms, filter.values)
            .value_or(0));
  });
}

std::size_t ContentRepository::Read::countApplication(const std::string& app,
                                                      const ContentFilter& filter) {
  // When no other application has objects, the whole table is the answer and no row needs testing.
  // The filter is ignored then, so it must be one that matches every object of `app`. The test is
  // written as < or > because SQLite can seek an index for each of these, but not for <>.
  if (!reader_.queryInteger("SELECT 1 FROM contents WHERE app < ?1 OR app > ?1 LIMIT 1", {app})) {
    return static_cast<std::size_t>(
        reader_.queryInteger("SELECT COUNT(*) FROM contents").value_or(0));
  }
  return count(filter);
}

std::vector<std::int64_t> ContentRepository::Read::newest(const ContentFilter& filter,
                                                          std::int64_t offset, std::int64_t limit) {
  // The sequence numbers come from the index alone, in its order; picking the newest here
  // costs less than SQLite's sorter over all of them.
  std::vector<std::int64_t> seqs;
  hinted(filter, [&](const std::string& from) {
    // A run that failed part way may have left numbers behind; the second run must not add to
    // them.
    seqs.clear();
    return reader_.exec("SELECT seq FROM " + from + " WHERE " + filter.terms, filter.values,
                        [&](const Row& row) { seqs.push_back(row.integer(0)); });
  });
  // A negative offset counts as 0, and one past the end gives an empty page.
  const auto first = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
  if (first >= seqs.size()) return {};
  const std::size_t end = std::min(seqs.size(), first + static_cast<std::size_t>(limit));
  // Only the part up to the end of the page is put in order: with offset 20 and limit 10, the
  // thirty largest numbers are sorted to the front and the last ten of them returned.
  std::partial_sort(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(end), seqs.end(),
                    std::greater<>());
  return std::vector<std::int64_t>(seqs.begin() + static_cast<std::ptrdiff_t>(first),
                                   seqs.begin() + static_cast<std::ptrdiff_t>(end));
}

std::size_t ContentRepository::Read::page(const ContentFilter& filter, const ContentOrder& order,
                                          std::int64_t offset, std::int64_t limit,
                                          const RecordCallback& onRecord, std::size_t upTo) {
  // Limit and offset are bound last because their placeholders end the statement.
  std::vector<SqlValue> values = filter.values;
  values.emplace_back(limit);
  values.emplace_back(offset);
  // The key is SQL spliced in as it stands; a ? in it would shift the binding of limit and offset.
  // seq breaks ties between equal keys, so pages of unchanged data do not overlap.
  const std::string orderBy =
      order.key ? *order.key + (order.descending ? " DESC" : " ASC") + ", seq DESC" : "seq DESC";
  // Records are handed over only from the statement that completes (a failed hint's rows are
  // not seen twice: it fails when prepared, before any row).
  return hinted(filter, [&](const std::string& from) {
    std::size_t rows = 0;
    reader_.exec(std::string("SELECT ") + kColumns + " FROM " + from + " WHERE " + filter.terms +
                     " ORDER BY " + orderBy + " LIMIT ? OFFSET ?",
                 values, recordReader(rows, upTo, onRecord));
    return rows;
  });
}

// Ignores the filter's index and asks for no order, so callers must not count on one. The -1
// becomes the largest size_t, which means no cap on the records.
void ContentRepository::Read::each(const ContentFilter& filter, const RecordCallback& onRecord) {
  std::size_t rows = 0;
  reader_.exec(std::string("SELECT ") + kColumns + " FROM contents WHERE " + filter.terms,
               filter.values, recordReader(rows, static_cast<std::size_t>(-1), onRecord));
}

// Null when there is no such row or its data is not an object. No application is needed, as seq is
// unique across all of them.
ContentPtr ContentRepository::Read::bySeq(std::int64_t seq) {
  ContentPtr found;
  std::size_t rows = 0;
  reader_.exec(std::string("SELECT ") + kColumns + " FROM contents WHERE seq = ?", {seq},
               recordReader(rows, 1, [&](ContentRecord&& record) {
                 found = std::make_shared<ContentRecord>(std::move(record));
               }));
  return found;
}

std::shared_ptr<const std::vector<ContentPtr>> ContentRepository::snapshot(const std::string& app) {
  auto out = std::make_shared<std::vector<ContentPtr>>();
  scan(std::string("SELECT ") + kColumns + " FROM contents WHERE app = ? ORDER BY seq", {app},
       [&](ContentRecord&& record) {
         out->push_back(std::make_shared<ContentRecord>(std::move(record)));
       });
  return out;
}

// Null also stands for a row that recordReader skipped, not just for a missing one.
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
  // Taken before the look for the path, so no other holder of the mutex can insert the same path
  // between the check and the INSERT.
  StoreLock guard(store_.mutex());
  // Asks for the row itself rather than calling find, so an object whose data cannot be read still
  // occupies its path.
  if (store_.queryInteger("SELECT 1 FROM contents WHERE app = ? AND path = ?", {app, path})) {
    return nullptr;
  }
  auto record = std::make_shared<ContentRecord>();
  store_.transaction([&] {
    // In an application with search indexes the object joins them with the next batch.
    const bool deferred = indexes_.defersCreates(app);
    // RETURNING supplies the seq that the search tables need next. A deferred object starts with
    // searchable 0.
    store_.exec(
        "INSERT INTO contents (app, path, content_type, data, owner_id, owned_by_user, "
        "created_ms, updated_ms, searchable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING seq",
        {app, path, contentType, jsonText(data), ownerId, std::int64_t{ownedByUser ? 1 : 0}, atMs,
         atMs, std::int64_t{deferred ? 0 : 1}},
        [&](const Row& row) { record->seq = row.integer(0); });
    // In the same transaction as the row, so a failure here leaves no object without its search
    // entries.
    searchTables_.write(record->seq, app, path, contentType, data);
    if (deferred) indexes_.deferred();
  });
  // Filled in from the arguments instead of being read back; if the transaction throws, this is
  // not reached and no record is returned.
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
    // seq, owner and creation time stay, so the object keeps its place in newest-first lists.
    // searchable is not touched either: an object still waiting for the indexes goes on waiting.
    store_.exec(
        "UPDATE contents SET content_type = ?, data = ?, updated_ms = ? WHERE app = ? AND "
        "path = ?",
        {contentType, jsonText(data), atMs, app, path});
    // The entries of the former data go first, or the object would still be found by values it no
    // longer has.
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
  // The seq is fetched before the DELETE because the search tables are keyed by it. The data is
  // not parsed, so an object with unreadable data can be removed too.
  const auto seq =
      store_.queryInteger("SELECT seq FROM contents WHERE app = ? AND path = ?", {app, path});
  if (!seq) return false;
  store_.transaction([&] {
    store_.exec("DELETE FROM contents WHERE seq = ?", {*seq});
    searchTables_.remove(*seq);
  });
  return true;
}

namespace {

// The name an object carries, as SQL over `data` ("" for none).
std::string nameOfData() {
  // A missing key gives NULL, turned into "" so that objects without a name can be grouped and
  // asked for like the rest. json_extract fails on malformed text, hence the json_valid test in
  // the statements using this.
  return std::string("coalesce(json_extract(data, '$.\"") + UC_API_CONTENT_TYPE + "\"'), '')";
}

// The `LIKE` pattern matching `text` anywhere (its % _ and \ taken literally).
std::string containing(const std::string& text) {
  // "50%_a" becomes "%50\%\_a%". The backslash works only with the ESCAPE clause that namedTerms
  // writes.
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// The terms and values of the objects of `app` named `name` holding `text`.
std::string namedTerms(const std::string& app, const std::string& name, const std::string& text,
                       std::vector<SqlValue>& values) {
  // Begins at FROM, so the caller puts its own SELECT list in front. The data is searched as
  // stored JSON text, so `text` can match a key as well as a value; an empty `text` adds no
  // condition.
  std::string terms =
      " FROM contents WHERE app = ? AND json_valid(data) AND " + nameOfData() + " = ?";
  values = {app, name};
  if (!text.empty()) {
    terms += " AND (path LIKE ? ESCAPE '\\' OR data LIKE ? ESCAPE '\\')";
    values.push_back(containing(text));
    values.push_back(containing(text));
  }
  return terms;
}

}  // namespace

// Counts rows, including those that recordReader would skip.
std::int64_t ContentRepository::count(const std::string& app) {
  return store_.queryInteger("SELECT count(*) FROM contents WHERE app = ?", {app}).value_or(0);
}

// Objects without a name are counted together under "", which sorts first.
std::vector<std::pair<std::string, std::int64_t>> ContentRepository::names(const std::string& app,
                                                                           std::int64_t limit) {
  std::vector<std::pair<std::string, std::int64_t>> names;
  store_.exec("SELECT " + nameOfData() +
                  " AS n, count(*) FROM contents WHERE app = ? AND json_valid(data)"
                  " GROUP BY n ORDER BY n LIMIT ?",
              {app, limit},
              [&](const Row& row) { names.emplace_back(row.text(0), row.integer(1)); });
  return names;
}

// Shares namedTerms with newestNamed, so the total and the pages follow the same conditions.
std::int64_t ContentRepository::countNamed(const std::string& app, const std::string& name,
                                           const std::string& text) {
  std::vector<SqlValue> values;
  const std::string terms = namedTerms(app, name, text, values);
  return store_.queryInteger("SELECT count(*)" + terms, values).value_or(0);
}

std::vector<ContentRecord> ContentRepository::newestNamed(const std::string& app,
                                                          const std::string& name,
                                                          const std::string& text,
                                                          std::int64_t offset, std::int64_t limit) {
  std::vector<SqlValue> values;
  const std::string terms = namedTerms(app, name, text, values);
  // Must come after namedTerms, which replaces the whole vector, and in this order, since LIMIT ?
  // OFFSET ? ends the statement.
  values.push_back(limit);
  values.push_back(offset);
  std::vector<ContentRecord> records;
  scan(std::string("SELECT ") + kColumns + terms + " ORDER BY seq DESC LIMIT ? OFFSET ?", values,
       [&](ContentRecord&& record) { records.push_back(std::move(record)); });
  return records;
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
  // The doubled braces make a one-member object: nlohmann::json reads a list as an object when its
  // elements are pairs that begin with a string. Single braces would give an array of two strings.
  return {
      {MC_CONTENT, std::move(content)},
      {MC_OWNER, {{MC_OWNER_NODE_NAME, record.ownerId}}},
      {MC_TYPE, {{MC_TYPE_TYPENAME, record.contentType}}},
  };
}

}  // namespace palvora::emulator
