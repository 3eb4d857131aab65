// The emulator's SQLite storage: one connection that every write goes through (WAL when on
// disk), statements always prepared with bound values, and a per-application reset that every
// module's tables join.
//
// Access to that connection is serialised by one recursive mutex: a module that needs several
// statements to act as one holds it (StoreLock on `mutex()`) or runs them in `transaction()`.
// Modules that keep parsed copies in memory take the same lock (their members are GUARDED_BY
// `store_.mutex()`), so there is one lock order in the whole emulator. The busiest writes (the
// requests that create and change content) go through `write()`, where the writes waiting
// together share one transaction and one commit instead of queueing for one each.
//
// Searches read through `read()` instead: on disk each runs on a read connection of its own,
// in one read transaction, beside the writer and the other searches (WAL lets readers and one
// writer go on at once); in memory it runs on the one connection under the lock.
//
// A statement that writes nothing, run for a request (a RequestWork current on the thread) on
// the writer outside a transaction or on a read connection, charges that request's work
// kStepBytes for every kProgressSteps of SQLite's virtual-machine steps (a statement shorter
// than kProgressSteps costs nothing), and is interrupted when the charge fails: it then throws
// what the charge threw (WorkLimitExceeded, or WorkAbandoned when the client has gone or the
// emulator stops), so a long count or scan ends as any other work past the budget. Statements that
// write, and every statement of a transaction or write() (and so of a migration, an import, the
// checkpoint), are never interrupted: a write is committed whole or not done.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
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

#include "base/RequestWork.h"
#include "base/Util.h"
#include "palvora/common/ThreadSafety.h"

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
 private:
  class Connection;

 public:
  using RowCallback = std::function<void(const Row&)>;
  using AppHook = std::function<void(const std::string& app)>;

  // The statements of one read (see read()); only statements that write nothing run here.
  class Reader {
   public:
    // As Store::exec; a statement that would write throws StoreError.
    int exec(const std::string& sql, const std::vector<SqlValue>& params = {},
             const RowCallback& onRow = {});
    // As Store::queryInteger.
    std::optional<std::int64_t> queryInteger(const std::string& sql,
                                             const std::vector<SqlValue>& params = {});

   private:
    friend class Store;
    explicit Reader(Connection& connection) : connection_(connection) {}
    Connection& connection_;
  };

  // Opens (creating when missing) the database in `directory`, or an in-memory database
  // when `directory` is nullopt. Throws StoreError when it cannot be opened.
  explicit Store(const std::optional<std::filesystem::path>& directory);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The database file's name inside the data directory.
  static constexpr const char* kFileName = "palvora-emulator.sqlite3";

  // A read statement's work (see above): kStepBytes per kProgressSteps virtual-machine steps.
  // Measured (bench_emulator_search, BM_SqlStep against BM_TextByte): a step of a count along
  // an index costs what the free-text search spends on 1.3 bytes of text, one of a LIKE or a
  // json_each scan 4 to 4.5 bytes; a step counts as 4 bytes, so the budget bounds time alike.
  // The handler runs once per kProgressSteps, so its own cost is negligible.
  static constexpr int kProgressSteps = 1000;
  static constexpr std::uint64_t kStepBytes = 4 * kProgressSteps;
  // Whether read statements charge the request's work (on by default; the benchmarks turn it
  // off to measure its cost). Process-wide.
  static void chargeStatements(bool on);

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

  // Runs `body` as one transaction, as transaction() does, except that writes waiting for the
  // store at the same time share one transaction and one commit (a group commit): each body
  // runs in a savepoint of its own, so one that throws is rolled back alone and its exception
  // passed on to its own caller, and each caller returns only after the shared commit
  // succeeded. When the shared transaction cannot go on (a failed commit, a full disk that
  // ended it), every body that did not fail itself runs again alone: a body may run more than
  // once, so it sets its results afresh each time. Call it without holding the store's lock;
  // inside a transaction or a write it joins that one.
  void write(const std::function<void()>& body);
  // Whether the calling thread runs inside a transaction() or write() of this store.
  bool inTransaction() const;
  // The write() calls queued or running (a hint for placing requests: it may be stale).
  int pendingWrites() const { return writing_.load(std::memory_order_acquire); }

  // Runs `body` with a Reader whose statements all see one state of the data: everything
  // committed before its first statement ran, nothing committed after. On disk it runs on a
  // read connection without the store's lock, so writes and other reads go on meanwhile; do
  // not call it inside transaction() (it would not see that transaction's writes).
  void read(const std::function<void(Reader&)>& body);
  // Read connections opened before this call are closed and opened again before their next
  // read: they see the planner's statistics (ANALYZE) as they were when they opened.
  void refreshReaders();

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
  // before the domain stores open on it (they bring its tables up to date).
  void importFrom(const std::filesystem::path& file);

 private:
  // One SQLite connection and its cache of prepared statements; one thread uses it at a time.
  class Connection {
   public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens `target` (a file name or ":memory:") with `flags`, waiting up to 5 s for locks;
    // `metered`: its read statements charge the current request's work (see above).
    void open(const std::string& target, int flags, bool metered = false);
    // Runs one statement (see Store::exec); `readOnly` refuses a statement that would write.
    int exec(const std::string& sql, const std::vector<SqlValue>& params, const RowCallback& onRow,
             bool readOnly = false);
    // Finalizes every cached statement (they are prepared again on next use).
    void dropStatements();

    sqlite3* db = nullptr;
    std::uint64_t generation = 0;  // of the read connections (see refreshReaders)
    bool readConnection = false;   // one of the read connections (see read())

   private:
    // SQLite's progress handler: charges `meter_`, and asks SQLite to interrupt the statement
    // (keeping what the charge threw in `interrupted_`) when the charge fails.
    static int progress(void* connection);
    // Whether `statement` is run charged: for a request, writing nothing, outside a write.
    bool charges(sqlite3_stmt* statement) const;

    RequestWork* meter_ = nullptr;  // of the statement running, when it is charged
    std::exception_ptr interrupted_;

    // A prepared statement kept for reuse; `busy` counts the calls running it.
    struct Statement {
      sqlite3_stmt* statement = nullptr;
      std::list<std::string>::iterator recent;
      int busy = 0;
    };
    Statement& prepared(const std::string& sql);

    std::map<std::string, Statement> statements_;
    std::list<std::string> recentStatements_;  // most recently used first
  };
  // Searches compose statements per condition shape, so each connection's cache keeps at most
  // this many, dropping the least recently used one that is not running.
  static constexpr std::size_t kMaxStatements = 128;
  // Read connections of a database on disk, opened as concurrent reads need them; a read
  // that finds them all busy waits for one.
  static constexpr int kMaxReaders = 8;

  // Copies the write-ahead log into the database file on a thread of its own (Store.cpp).
  class Checkpointer;
  // The log's size in pages at which the checkpointer is asked to copy it, and the size at
  // which the writer copies it itself (when the checkpointer cannot keep up).
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kWriterCheckpointPages = 20000;
  // SQLite's hook after each commit of the writer (in place of its own auto-checkpoint).
  static int committed(void* store, sqlite3* db, const char* name, int pages);

  void execScript(const std::string& sql);
  // One write() waiting or running, on its caller's stack.
  struct QueuedWrite;
  // The most bodies one shared transaction runs.
  static constexpr std::size_t kMaxGroup = 64;
  // Runs the writes at the front of the queue, the caller's own first, as one group.
  void leadGroup() EXCLUDES(groupMutex_);
  // Runs `group` (see write()): in one shared transaction when it holds more than one write,
  // each alone otherwise or when the shared one could not go on; sets each one's error.
  void runGroup(const std::vector<QueuedWrite*>& group) REQUIRES(mutex_);
  // The shared transaction of runGroup; false, with nothing of it kept, when it ended early.
  bool runShared(const std::vector<QueuedWrite*>& group) REQUIRES(mutex_);
  // Runs `body` alone in a transaction of its own (transaction() at the outermost level).
  void runAlone(const std::function<void()>& body) REQUIRES(mutex_);
  // Ends the open transaction, if SQLite has not already, and runs the rollback hooks.
  void rollBack() REQUIRES(mutex_);
  void rolledBack() REQUIRES(mutex_);
  std::unique_ptr<Connection> takeReader() EXCLUDES(readersMutex_);
  void giveBack(std::unique_ptr<Connection> connection) EXCLUDES(readersMutex_);

  palvora::detail::RecursiveMutex mutex_;
  Connection writer_ GUARDED_BY(mutex_);  // the connection is used only under the lock
  std::vector<std::string> appTables_ GUARDED_BY(mutex_);
  std::vector<AppHook> resetHooks_ GUARDED_BY(mutex_);
  std::vector<std::function<void()>> rollbackHooks_ GUARDED_BY(mutex_);
  int transactionDepth_ GUARDED_BY(mutex_) = 0;
  int nextCheckpointAt_ GUARDED_BY(mutex_) = kCheckpointPages;  // log pages (see committed)

  // The writes waiting for a group (see write()); one of their callers leads at a time.
  palvora::detail::Mutex groupMutex_;
  std::deque<QueuedWrite*> queued_ GUARDED_BY(groupMutex_);
  bool leading_ GUARDED_BY(groupMutex_) = false;
  std::atomic<int> writing_{0};

  std::string file_;  // the database file on disk; empty for one in memory (set once)
  palvora::detail::Mutex readersMutex_;
  palvora::detail::CondVar readerFreed_;
  std::vector<std::unique_ptr<Connection>> idleReaders_ GUARDED_BY(readersMutex_);
  int openReaders_ GUARDED_BY(readersMutex_) = 0;
  std::uint64_t readerGeneration_ GUARDED_BY(readersMutex_) = 0;
  // On disk; stopped before the connections close.
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace palvora::emulator
