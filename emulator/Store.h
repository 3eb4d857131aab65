// The emulator's SQLite storage: one connection (WAL when on disk), statements always
// prepared with bound values, and a per-application reset that every module's tables join.
//
// All access is serialised by one recursive mutex: a module that needs several statements
// to act as one holds it (StoreLock on `mutex()`) or runs them in `transaction()`. Modules
// that keep parsed copies in memory take the same lock (their members are GUARDED_BY
// `store_.mutex()`), so there is one lock order in the whole emulator.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "emulator/Util.h"
#include "src/core/ThreadSafety.h"

namespace palvora::emulator {

// A failed SQLite call; the message names the statement's purpose, never bound values.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write that failed because the disk or the database is full; nothing was changed.
class StoreFullError : public StoreError {
 public:
  using StoreError::StoreError;
};

// Holds the store's lock for a scope: StoreLock guard(store.mutex());
using StoreLock = palvora::detail::RecursiveMutexLock;

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

// One result row, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  Bytes blob(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class Store {
 public:
  using RowCallback = std::function<void(const Row&)>;
  using AppHook = std::function<void(const std::string& app)>;

  // Opens (creating when missing) the database in `directory`, or an in-memory database
  // when `directory` is nullopt. Throws StoreError when it cannot be opened.
  explicit Store(const std::optional<std::filesystem::path>& directory);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The database file's name inside the data directory.
  static constexpr const char* kFileName = "palvora-emulator.sqlite3";

  // Runs one statement with `params` bound in order; `onRow` sees each result row.
  // Returns the number of rows changed. Throws StoreError.
  int exec(const std::string& sql, const std::vector<SqlValue>& params = {},
           const RowCallback& onRow = {});
  // The first column of the first row, when there is one.
  std::optional<std::int64_t> queryInteger(const std::string& sql,
                                           const std::vector<SqlValue>& params = {});

  // Runs `body` as one transaction: committed when it returns, rolled back when it throws
  // (the exception is passed on). Nested calls join the outer transaction.
  void transaction(const std::function<void()>& body);

  // The store's lock (recursive), held with StoreLock for several calls that must see one
  // state; every call below takes it too.
  palvora::detail::RecursiveMutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // Creates a module's tables and indexes (statements separated by ';', each run prepared).
  void addSchema(const std::string& ddl);
  // Makes `table` (which has an `app` column) take part in resetApp.
  void addAppTable(const std::string& table);
  // `hook` runs after an application's rows were deleted (modules drop their copies).
  void onReset(AppHook hook);
  // `hook` runs after a transaction was rolled back (modules reload their copies).
  void onRollback(std::function<void()> hook);

  // Deletes every row of `app` in every registered table, in one transaction.
  void resetApp(const std::string& app);

  // "wal" for a database on disk, "memory" in memory.
  std::string journalMode();

  // The largest file importFrom reads.
  static constexpr std::uintmax_t kMaxImportBytes = std::uintmax_t{1} << 30;

  // True when no table holds a row (a fresh data directory, or one whose data was reset).
  bool isEmpty();
  // The applications (site ids) with a row in any table registered with addAppTable.
  std::set<std::string> appsWithData();
  // Writes every table (all applications, accounts, devices, pushes, photos) to `file` as
  // one SQLite database, through VACUUM INTO a private temporary file renamed over `file`:
  // the file is created mode 0600, since it holds password hashes and tokens. Throws
  // StoreError.
  void exportTo(const std::filesystem::path& file);
  // Replaces the whole database with the export in `file` (SQLite's online backup). The file
  // must be a regular file of at most kMaxImportBytes holding a sound SQLite database with
  // the emulator's tables; anything else throws StoreError and changes nothing. Call it
  // before the route modules load their copies.
  void importFrom(const std::filesystem::path& file);

 private:
  // A prepared statement kept for reuse; `busy` counts the calls running it.
  struct Statement {
    sqlite3_stmt* statement = nullptr;
    std::list<std::string>::iterator recent;
    int busy = 0;
  };
  // Searches compose statements per condition shape, so the cache keeps at most this many,
  // dropping the least recently used one that is not running.
  static constexpr std::size_t kMaxStatements = 128;

  Statement& prepared(const std::string& sql) REQUIRES(mutex_);
  void execScript(const std::string& sql);

  palvora::detail::RecursiveMutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;  // the connection is used only under the lock
  std::map<std::string, Statement> statements_ GUARDED_BY(mutex_);
  std::list<std::string> recentStatements_ GUARDED_BY(mutex_);  // most recently used first
  std::vector<std::string> appTables_ GUARDED_BY(mutex_);
  std::vector<AppHook> resetHooks_ GUARDED_BY(mutex_);
  std::vector<std::function<void()>> rollbackHooks_ GUARDED_BY(mutex_);
  int transactionDepth_ GUARDED_BY(mutex_) = 0;
};

}  // namespace palvora::emulator
