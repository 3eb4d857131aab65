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
// per application, so writes stay cheap). They are partial indexes on that application's
// rows holding the key and the sequence number; sampled statistics (ANALYZE) let the planner
// pick the most selective one. Reset drops them.
//
// A field already indexed is answered from memory without the store's lock, so searches do
// not wait for writes; making an index and reading the statistics take the lock.
class SearchIndexes {
 public:
  static constexpr std::size_t kMaxPerApp = 16;

  explicit SearchIndexes(Store& store);

  // Makes sure the index of `field` exists for `app` (when under the limit); its name, or
  // nullopt when the field has none.
  std::optional<std::string> use(const std::string& app, const std::string& field,
                                 const std::string& pathLiteral) EXCLUDES(mutex_);
  // Drops every index of `app`.
  void dropApp(const std::string& app) EXCLUDES(mutex_);
  // Forgets what it knows (after a rollback); read again from the database when needed.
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
};

}  // namespace palvora::emulator
