// The pieces of SQL that content searches are answered with: the one routine that writes a
// field name into SQL (as a JSON-path string literal), each field's sort key, the side rows
// kept for searches (positions, values SQLite cannot compare exactly) and the expression
// indexes made per application and field.
//
// Nothing from a request reaches SQL text except field names through jsonPathLiteral; every
// value is a bound parameter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "stores/Store.h"

namespace palvora::emulator {

// An SQL string literal of `text` (quotes doubled). For JSON paths and the application's
// own site id; never for a request's values, which are always bound.
std::string sqlLiteral(std::string_view text);

// The SQL string literal of the JSON path of a top-level field ('$."name"'), or nullopt for a
// name that no JSON path names exactly (one holding '"', '\', a control character or
// invalid UTF-8, or longer than 256 bytes). Such fields are tested in memory.
std::optional<std::string> jsonPathLiteral(std::string_view field);

// A field's sort key: NULL when the field is absent, its value for numbers, booleans (1 and 0)
// and texts, and the empty blob for null, lists and objects. SQLite orders numbers before
// texts before blobs, which is the order searches sort values in, so one index on this
// expression serves equality, ranges and sorting.
std::string sortKeyExpression(const std::string& pathLiteral);

// Whether `value` holds something SQLite reads differently from the emulator: a text with a
// NUL character (SQLite's JSON functions cut it there) or a whole number above the 64-bit
// signed range (SQLite reads it as a real). Objects holding such values are always tested in
// memory.
bool hasInexactValue(const nlohmann::json& value);

// The parent a stored object's path is recorded under in content_parents: the path without
// its last segment, or "" for a path without a folder or with an empty last segment.
std::string searchParentOf(const std::string& path);

// The side tables of the search (created with the contents table) and their upkeep.
class SearchTables {
 public:
  // Creates the tables and, for data stored before they existed, fills them once.
  explicit SearchTables(Store& store);

  // Writes the side rows of one stored object (after its row was inserted or replaced).
  void write(std::int64_t seq, const std::string& app, const std::string& path,
             const std::string& contentType, const nlohmann::json& data);
  // Removes them.
  void remove(std::int64_t seq);

 private:
  Store& store_;
};

// Expression indexes on sortKeyExpression, one per application and queried field, made the
// first time a search of that application tests or sorts by the field (at most kMaxPerApp
// per application). They are partial indexes on that application's rows marked searchable,
// holding the key and the sequence number; sampled statistics (ANALYZE) let the planner pick
// the most selective one. Reset drops them.
//
// Index upkeep is batched: an object created in an application that has indexes is stored
// unmarked (searchable = 0), so its create writes none of the index pages (each index would
// add a page to the create's commit, which costs more than the rest of the create). The
// objects created since the last batch are marked in one statement, which writes each index
// page once for the whole batch: by the create that fills a batch of kBatchCreates, before
// every search (catchUp, so a search sees every create acknowledged before it began), and
// when the store opens (objects a stop left unmarked). Every object whose sequence number
// is at most the recorded watermark is marked; only those above it are looked at.
// Replacements and removals keep the indexes up to date at once, as SQLite does.
//
// A field already indexed is answered from memory without the store's lock, so searches do
// not wait for writes; making an index, reading the statistics and a search's catch-up when
// creates are waiting take the lock.
class SearchIndexes {
 public:
  static constexpr std::size_t kMaxPerApp = 16;
  // The creates marked searchable in one batch at most (the work a search's catch-up does).
  static constexpr int kBatchCreates = 1024;
  // The term a search filter adds so that the planner may read by the indexes.
  static constexpr const char* kIndexedTerm = "searchable = 1";

  // Marks what an earlier run left unmarked.
  explicit SearchIndexes(Store& store);

  // Whether a create of `app` is stored unmarked (the application has indexes). Call in the
  // create's transaction, before its insert.
  bool defersCreates(const std::string& app) EXCLUDES(mutex_);
  // Counts a create stored unmarked, in its transaction; the one that fills a batch marks it.
  void deferred();
  // Marks every create waiting, when any may be, in a transaction of its own (not inside
  // another one). A search runs it first.
  void catchUp() EXCLUDES(store_.mutex());

  // Makes sure the index of `field` exists for `app` (when under the limit); its name, or
  // nullopt when the field has none.
  std::optional<std::string> use(const std::string& app, const std::string& field,
                                 const std::string& pathLiteral) EXCLUDES(mutex_);
  // Drops every index of `app`.
  void dropApp(const std::string& app) EXCLUDES(mutex_);
  // Forgets what it knows (after a rollback): read again from the database when needed, and
  // the next search catches up.
  void forget() EXCLUDES(mutex_);
  // How many indexes `app` has.
  std::size_t count(const std::string& app) EXCLUDES(mutex_);
  // Counts a search; every kAnalyzeEvery searches the planner's statistics are read again,
  // so they follow the data as it grows.
  void searched();

 private:
  static constexpr std::uint64_t kAnalyzeEvery = 1000;

  // Reads the indexed fields of `app` from the database, the first time only.
  void load(const std::string& app) REQUIRES(store_.mutex()) EXCLUDES(mutex_);
  // True when what is known of `app` decides `field`: `index` is then its index's name, or
  // nullopt when the application has no room for another index.
  bool settled(const std::string& app, const std::string& field, std::optional<std::string>* index)
      EXCLUDES(mutex_);
  void analyze();
  // Marks the unmarked objects above the watermark and moves it to the newest object, in the
  // transaction that runs (or one of its own); returns how many it marked.
  int markBatch() REQUIRES(store_.mutex());
  // The watermark (markedThrough_, read from the database when unknown).
  std::int64_t markedThrough() REQUIRES(store_.mutex());
  static std::string nameOf(const std::string& app, const std::string& field);
  // The statement that makes the index `name` of `app`'s field at `pathLiteral`.
  static std::string indexStatement(const std::string& name, const std::string& app,
                                    const std::string& pathLiteral);

  Store& store_;
  std::atomic<std::uint64_t> searches_{0};
  // Taken after the store's lock, never before it.
  palvora::detail::Mutex mutex_;
  // app -> indexed fields; changed only under the store's lock as well
  std::map<std::string, std::set<std::string>> known_ GUARDED_BY(mutex_);
  // Set by every create stored unmarked (before its commit) and by a rollback; cleared only
  // after a catch-up's own commit, so a search that finds it clear sees every create marked.
  std::atomic<bool> waiting_{true};
  // The creates stored unmarked since the last batch.
  int sinceBatch_ GUARDED_BY(store_.mutex()) = 0;
  // The watermark as this run knows it; nullopt: read it from the database.
  std::optional<std::int64_t> markedThrough_ GUARDED_BY(store_.mutex());
};

}  // namespace palvora::emulator
