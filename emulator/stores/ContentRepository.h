// Content objects per application, stored in SQLite and read from it on demand: nothing is
// kept in memory between requests, so the emulator's size does not grow with its data.
// Searches are answered by SQL over the stored objects: the SQL engine (query/SqlEngine.cpp)
// compiles a search into filters (ContentFilter) and the repository runs its own statements
// with them on one read (Read).
//
// A record handed out is a copy: later writes do not change it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
using RecordCallback = std::function<void(ContentRecord&&)>;

// A search compiled for the repository: terms over the stored objects' columns (app, owner_id,
// owned_by_user, path, content_type, data, seq) in which every request value is a bound
// parameter, and the index to read them by.
struct ContentFilter {
  std::string terms;
  std::vector<SqlValue> values;
  std::optional<std::string> index;  // a hint; nullopt lets SQLite choose

  // Adds " AND <more>" and its values.
  void add(const std::string& more, const std::vector<SqlValue>& moreValues = {});
  // The same filter read by the index `name` (nullopt: as SQLite chooses).
  ContentFilter by(const std::optional<std::string>& name) const;
};

// A page's order: newest first, or by a sort key expression (ties newest first).
struct ContentOrder {
  std::optional<std::string> key;
  bool descending = false;
};

// Where a location search's positions may lie: latitudes, longitude ranges (none: any) and
// the field. A box reads the positions outside the usual ranges within its bounds as well; a
// circle cannot bound those and reads them all.
struct PositionArea {
  bool box = false;
  double latLow = 0;
  double latHigh = 0;
  std::vector<std::pair<double, double>> longitudes;
  std::optional<std::string> field;
};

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

  // A search's statements on one state of the data (see read()). A filter whose index hint
  // fails (the index went with a reset meanwhile) runs again as SQLite chooses.
  class Read {
   public:
    // Whether `app` has held any object.
    bool heldObjects(const std::string& app);
    // Whether every object `app` has held had the type `type` (the side tables keep each type
    // and folder ever written).
    bool everyObjectHasType(const std::string& app, const std::string& type);
    // Whether every object `app` has held lay under `folder` (no trailing '/').
    bool everyObjectUnder(const std::string& app, const std::string& folder);
    // Whether some object of `app` holds a value SQLite reads inexactly (hasInexactValue).
    bool holdsInexactValues(const std::string& app);
    // The stored objects (of every application: at least those of one) as the planner's
    // statistics last counted them; 0 when unknown.
    double storedObjects();

    // Whether some object passes `filter`.
    bool exists(const ContentFilter& filter);
    // How many objects pass `filter`.
    std::size_t count(const ContentFilter& filter);
    // How many objects `app` holds: the table's count when it is the only application with
    // objects (SQLite takes it from the pages without reading rows), else `filter`'s.
    std::size_t countApplication(const std::string& app, const ContentFilter& filter);
    // The sequence numbers of the objects passing `filter`, newest first, from `offset`.
    std::vector<std::int64_t> newest(const ContentFilter& filter, std::int64_t offset,
                                     std::int64_t limit);
    // Hands over the objects passing `filter` in `order` from `offset`, at most `limit` rows,
    // the first `upTo` of them as records (see scan); returns the rows read.
    std::size_t page(const ContentFilter& filter, const ContentOrder& order, std::int64_t offset,
                     std::int64_t limit, const RecordCallback& onRecord,
                     std::size_t upTo = static_cast<std::size_t>(-1));
    // Hands over every object passing `filter`, in no particular order.
    void each(const ContentFilter& filter, const RecordCallback& onRecord);
    // The object with the sequence number `seq`, or nullptr.
    ContentPtr bySeq(std::int64_t seq);

   private:
    friend class ContentRepository;
    explicit Read(Store::Reader& reader) : reader_(reader) {}
    Store::Reader& reader_;
  };

  // Runs `body` with a Read whose statements all see one state of the data (Store::read), in
  // which every create acknowledged before the call is in the search indexes (a write when
  // some wait: SearchIndexes::catchUp). Not inside a transaction.
  void read(const std::function<void(Read&)>& body);

  // The terms of `app`'s objects (the start of every search filter). The application is
  // written into the statement (it is the emulator's own site id, never a request's text), so
  // the planner sees which application's partial indexes apply.
  static ContentFilter ofApplication(const std::string& app);
  // The terms of the objects of `app` holding values SQLite reads inexactly.
  static ContentFilter inexactObjects(const std::string& app);
  // The terms of the objects of `app` with a position that may lie in `area`.
  static ContentFilter positionsIn(const std::string& app, const PositionArea& area);

  Store& store() { return store_; }
  SearchIndexes& indexes() { return indexes_; }

  // --- for the inspector: what a person browses ----------------------------------------------
  // How many objects `app` holds.
  std::int64_t count(const std::string& app);
  // The names the objects of `app` carry (their UC_API_CONTENT_TYPE member; "" for none) with
  // how many carry each, by name, at most `limit`.
  std::vector<std::pair<std::string, std::int64_t>> names(const std::string& app,
                                                          std::int64_t limit);
  // The objects of `app` named `name` whose path or JSON holds `text` (ASCII case aside; an
  // empty text everywhere): how many there are, and from `offset` at most `limit` of them,
  // newest first.
  std::int64_t countNamed(const std::string& app, const std::string& name, const std::string& text);
  std::vector<ContentRecord> newestNamed(const std::string& app, const std::string& name,
                                         const std::string& text, std::int64_t offset,
                                         std::int64_t limit);

 private:
  // The columns recordReader expects a statement to select, in order.
  static constexpr const char* kColumns =
      "seq, path, content_type, data, owner_id, owned_by_user, created_ms, updated_ms";
  // Runs a statement selecting kColumns and hands over each of its first `upTo` rows as a record
  // (rows whose data is not an object are skipped with a warning); the rows after those are only
  // counted. Returns the number of rows the statement gave.
  std::size_t scan(const std::string& sql, const std::vector<SqlValue>& params,
                   const RecordCallback& onRecord, std::size_t upTo = static_cast<std::size_t>(-1));

  Store& store_;
  SearchTables searchTables_;
  SearchIndexes indexes_;
};

// The reply form of a record (the "entry" of create, update, get and search replies):
// {"content":{"data","path","name","createDate","updateDate","site","privacy"},
//  "owner":{"nodeName"}, "type":{"typeName"}}.
nlohmann::json contentEntryJson(const ContentRecord& record, const std::string& site);

}  // namespace palvora::emulator
