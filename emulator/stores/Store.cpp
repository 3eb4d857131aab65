#include "stores/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

namespace palvora::emulator {

namespace {

bool isIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The store whose transaction this thread runs (its own, or a group it leads), if any.
thread_local const Store* tInTransaction = nullptr;

// Whether read statements charge the request's work (Store::chargeStatements).
std::atomic<bool> gChargeStatements{true};

}  // namespace

void Store::chargeStatements(bool on) { gChargeStatements.store(on, std::memory_order_relaxed); }

bool Row::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Row::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string Row::text(int column) const {
  const unsigned char* data = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (!data) return std::string();
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Bytes Row::blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (!data || size <= 0) return Bytes();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return Bytes(bytes, bytes + size);
}

Store::Connection::~Connection() {
  dropStatements();
  if (db) sqlite3_close(db);
}

void Store::Connection::open(const std::string& target, int flags, bool metered) {
  if (sqlite3_open_v2(target.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    db = nullptr;
    throw StoreError("cannot open the database: " + message);
  }
  sqlite3_busy_timeout(db, 5000);
  if (metered) sqlite3_progress_handler(db, kProgressSteps, &Connection::progress, this);
}

int Store::Connection::progress(void* self) {
  Connection& connection = *static_cast<Connection*>(self);
  if (!connection.meter_) return 0;
  try {
    connection.meter_->charge(kStepBytes);
  } catch (...) {
    // Nothing may be thrown through SQLite: exec() throws it once the statement has stopped.
    connection.interrupted_ = std::current_exception();
    return 1;
  }
  return 0;
}

bool Store::Connection::charges(sqlite3_stmt* statement) const {
  // A statement of a transaction may be a write's (or one of its reads, which the write
  // depends on), and the writer outside autocommit is inside one.
  return gChargeStatements.load(std::memory_order_relaxed) && RequestWork::current() &&
         !tInTransaction && sqlite3_stmt_readonly(statement) &&
         (readConnection || sqlite3_get_autocommit(db));
}

void Store::Connection::dropStatements() {
  for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.statement);
  statements_.clear();
  recentStatements_.clear();
}

Store::Connection::Statement& Store::Connection::prepared(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    recentStatements_.splice(recentStatements_.begin(), recentStatements_, found->second.recent);
    return found->second;
  }
  if (statements_.size() >= kMaxStatements) {
    for (auto it = recentStatements_.end(); it != recentStatements_.begin();) {
      --it;
      auto victim = statements_.find(*it);
      if (victim->second.busy > 0) continue;
      sqlite3_finalize(victim->second.statement);
      statements_.erase(victim);
      recentStatements_.erase(it);
      break;
    }
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
  }
  recentStatements_.push_front(sql);
  Statement& entry = statements_[sql];
  entry.statement = statement;
  entry.recent = recentStatements_.begin();
  return entry;
}

int Store::Connection::exec(const std::string& sql, const std::vector<SqlValue>& params,
                            const RowCallback& onRow, bool readOnly) {
  // A statement run from a row callback charges on its own terms; the outer one's are back
  // once it is done. Preparing is never charged.
  struct RestoreMeter {
    Connection& c;
    RequestWork* outer;
    ~RestoreMeter() { c.meter_ = outer; }
  } restoreMeter{*this, meter_};
  meter_ = nullptr;
  Statement& entry = prepared(sql);
  sqlite3_stmt* statement = entry.statement;
  if (readOnly && !sqlite3_stmt_readonly(statement)) {
    throw StoreError("a read ran a statement that writes");
  }
  // Leaves the statement reusable whatever happens below, and keeps it cached while a row
  // callback runs other statements.
  struct Reset {
    Statement& e;
    ~Reset() {
      sqlite3_reset(e.statement);
      sqlite3_clear_bindings(e.statement);
      --e.busy;
    }
  } reset{entry};
  ++entry.busy;

  int index = 1;
  for (const SqlValue& value : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text64(statement, index, s->data(), s->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Bytes>(&value)) {
      static const std::uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(statement, index, b->empty() ? &kEmpty : b->data(), b->size(),
                               SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK)
      throw StoreError(std::string("cannot bind a value: ") + sqlite3_errmsg(db));
    ++index;
  }
  RequestWork* const meter = charges(statement) ? RequestWork::current() : nullptr;
  interrupted_ = nullptr;
  // SQLite counts a statement's steps across its runs; from 0, a short statement (a lookup)
  // is never charged, whatever ran before it.
  if (meter) sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
  for (;;) {
    meter_ = meter;
    int rc = sqlite3_step(statement);
    meter_ = nullptr;
    if (rc == SQLITE_ROW) {
      if (onRow) onRow(Row(statement));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    // Interrupted by progress(): the request's budget, its client gone, or the stop.
    if (rc == SQLITE_INTERRUPT && interrupted_)
      std::rethrow_exception(std::exchange(interrupted_, nullptr));
    // A full disk (or a full database) is its own error: the request gets "storage full".
    if (rc == SQLITE_FULL) {
      throw StoreFullError(std::string("a statement failed: ") + sqlite3_errmsg(db));
    }
    throw StoreError(std::string("a statement failed: ") + sqlite3_errmsg(db));
  }
  return sqlite3_changes(db);
}

namespace {

// Keeps the first column of the first row that has one in `result` (queryInteger).
Store::RowCallback firstInteger(std::optional<std::int64_t>& result) {
  return [&result](const Row& row) {
    if (!result && !row.isNull(0)) result = row.integer(0);
  };
}

}  // namespace

int Store::Reader::exec(const std::string& sql, const std::vector<SqlValue>& params,
                        const RowCallback& onRow) {
  return connection_.exec(sql, params, onRow, true);
}

std::optional<std::int64_t> Store::Reader::queryInteger(const std::string& sql,
                                                        const std::vector<SqlValue>& params) {
  std::optional<std::int64_t> result;
  exec(sql, params, firstInteger(result));
  return result;
}

// SQLite copies the log into the database file (a checkpoint: the copy and two syncs) on the
// connection that commits, by default; here that is the writer under the store's lock, so
// every write would wait while a sync takes long (another process writing to the disk). This
// thread does it on a connection of its own instead, beside the writer and the readers.
class Store::Checkpointer {
 public:
  explicit Checkpointer(std::string file) : thread_([this, file] { run(file); }) {}
  ~Checkpointer() {
    {
      palvora::detail::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notifyOne();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a checkpoint; one asked for while one runs follows it.
  void request() {
    {
      palvora::detail::MutexLock lock(mutex_);
      wanted_ = true;
    }
    wake_.notifyOne();
  }

 private:
  void run(const std::string& file) {
    Connection connection;
    try {
      connection.open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      // A connection finds the log when it first reads; until then it has none to copy.
      connection.exec("PRAGMA schema_version", {}, {});
    } catch (const StoreError& e) {
      // The writer still copies the log itself once it grows large.
      std::cerr << "palvora-emulator: no checkpoint thread: " << e.what() << "\n";
      return;
    }
    for (;;) {
      {
        palvora::detail::UniqueLock lock(mutex_);
        wake_.wait(lock, [this]() REQUIRES(mutex_) { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
      }
      // Passive: copies what no reader still needs and never waits for the writer or a reader.
      sqlite3_wal_checkpoint_v2(connection.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
  }

  palvora::detail::Mutex mutex_;
  palvora::detail::CondVar wake_;
  bool wanted_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts once the members above exist
};

int Store::committed(void* self, sqlite3* db, const char*, int pages) {
  // Runs inside the writer's commit, so under the store's lock.
  Store& store = *static_cast<Store*>(self);
  StoreLock guard(store.mutex_);
  if (pages >= kWriterCheckpointPages) {
    // The checkpointer has not kept up (or readers held the log): copied here, as SQLite would.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    store.nextCheckpointAt_ = kCheckpointPages;
    return SQLITE_OK;
  }
  // The log starts again from its beginning once it was copied whole.
  if (pages < store.nextCheckpointAt_ - kCheckpointPages)
    store.nextCheckpointAt_ = kCheckpointPages;
  if (pages >= store.nextCheckpointAt_) {
    store.nextCheckpointAt_ = pages + kCheckpointPages;
    if (store.checkpointer_) store.checkpointer_->request();
  }
  return SQLITE_OK;
}

Store::Store(const std::optional<std::filesystem::path>& directory) {
  std::string target = ":memory:";
  if (directory) {
    std::error_code ec;
    std::filesystem::create_directories(*directory, ec);
    if (ec) throw StoreError("cannot create the data directory " + directory->string());
    ::chmod(directory->c_str(), 0700);
    target = (*directory / kFileName).string();
  }
  StoreLock guard(mutex_);
  writer_.open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, true);
  if (directory) {
    ::chmod(target.c_str(), 0600);
    // The pragma answers with the mode now in force; anything but "wal" is a failure.
    std::string mode;
    exec("PRAGMA journal_mode=WAL", {}, [&](const Row& row) { mode = row.text(0); });
    if (mode != "wal") throw StoreError("the database refused write-ahead logging");
    exec("PRAGMA synchronous=NORMAL");
    file_ = target;
    checkpointer_ = std::make_unique<Checkpointer>(target);
    // Replaces SQLite's auto-checkpoint on this connection.
    sqlite3_wal_hook(writer_.db, &Store::committed, this);
  }
  exec("PRAGMA foreign_keys=ON");
}

Store::~Store() {
  {
    StoreLock guard(mutex_);
    if (writer_.db) sqlite3_wal_hook(writer_.db, nullptr, nullptr);
  }
  checkpointer_.reset();
  palvora::detail::MutexLock lock(readersMutex_);
  idleReaders_.clear();
}

int Store::exec(const std::string& sql, const std::vector<SqlValue>& params,
                const RowCallback& onRow) {
  StoreLock guard(mutex_);
  return writer_.exec(sql, params, onRow);
}

std::unique_ptr<Store::Connection> Store::takeReader() {
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  std::uint64_t generation = 0;
  {
    palvora::detail::UniqueLock lock(readersMutex_);
    for (;;) {
      while (!idleReaders_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idleReaders_.back());
        idleReaders_.pop_back();
        if (connection->generation == readerGeneration_) return connection;
        --openReaders_;
        stale.push_back(std::move(connection));
      }
      if (openReaders_ < kMaxReaders) break;
      readerFreed_.wait(lock);
    }
    ++openReaders_;
    generation = readerGeneration_;
  }
  stale.clear();
  auto connection = std::make_unique<Connection>();
  try {
    // No mutex of SQLite's own: one thread uses a read connection at a time.
    connection->open(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, true);
    connection->readConnection = true;
    connection->exec("PRAGMA query_only=ON", {}, {});
  } catch (...) {
    {
      palvora::detail::MutexLock lock(readersMutex_);
      --openReaders_;
    }
    readerFreed_.notifyOne();
    throw;
  }
  connection->generation = generation;
  return connection;
}

void Store::giveBack(std::unique_ptr<Connection> connection) {
  {
    palvora::detail::MutexLock lock(readersMutex_);
    // A connection left inside a transaction (its rollback failed) is not used again.
    if (connection->generation == readerGeneration_ && sqlite3_get_autocommit(connection->db)) {
      idleReaders_.push_back(std::move(connection));
    } else {
      --openReaders_;
    }
  }
  readerFreed_.notifyOne();
  connection.reset();
}

void Store::refreshReaders() {
  std::vector<std::unique_ptr<Connection>> stale;
  {
    palvora::detail::MutexLock lock(readersMutex_);
    ++readerGeneration_;
    openReaders_ -= static_cast<int>(idleReaders_.size());
    stale.swap(idleReaders_);
  }
  readerFreed_.notifyAll();
}

void Store::read(const std::function<void(Reader&)>& body) {
  if (file_.empty()) {
    // One connection in memory: the lock keeps every statement of the read on one state.
    StoreLock guard(mutex_);
    Reader reader(writer_);
    body(reader);
    return;
  }
  std::unique_ptr<Connection> connection = takeReader();
  struct GiveBack {
    Store& store;
    std::unique_ptr<Connection>& connection;
    ~GiveBack() { store.giveBack(std::move(connection)); }
  } giveBack{*this, connection};
  // BEGIN defers the snapshot to the first statement, which sees every commit made before it.
  connection->exec("BEGIN", {}, {});
  try {
    Reader reader(*connection);
    body(reader);
    connection->exec("COMMIT", {}, {});
  } catch (...) {
    sqlite3_exec(connection->db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::optional<std::int64_t> Store::queryInteger(const std::string& sql,
                                                const std::vector<SqlValue>& params) {
  std::optional<std::int64_t> result;
  exec(sql, params, firstInteger(result));
  return result;
}

void Store::execScript(const std::string& sql) {
  StoreLock guard(mutex_);
  sqlite3* db = writer_.db;
  const char* rest = sql.c_str();
  while (*rest) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &statement, &tail) != SQLITE_OK) {
      throw StoreError(std::string("cannot prepare the schema: ") + sqlite3_errmsg(db));
    }
    if (statement) {
      int rc = sqlite3_step(statement);
      sqlite3_finalize(statement);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw StoreError(std::string("cannot create the schema: ") + sqlite3_errmsg(db));
      }
    }
    rest = tail;
  }
}

namespace {

struct InTransaction {
  explicit InTransaction(const Store* store) : outer(tInTransaction) { tInTransaction = store; }
  ~InTransaction() { tInTransaction = outer; }
  const Store* outer;
};

}  // namespace

struct Store::QueuedWrite {
  explicit QueuedWrite(const std::function<void()>& b) : body(b) {}
  const std::function<void()>& body;
  std::exception_ptr error;
  enum class State { Queued, Leads, Done };
  State state = State::Queued;  // under groupMutex_
  palvora::detail::CondVar changed;
};

void Store::transaction(const std::function<void()>& body) {
  StoreLock guard(mutex_);
  if (transactionDepth_ > 0) {
    body();
    return;
  }
  runAlone(body);
}

void Store::runAlone(const std::function<void()>& body) {
  InTransaction marked(this);
  exec("BEGIN IMMEDIATE");
  transactionDepth_ = 1;
  try {
    body();
    exec("COMMIT");
    transactionDepth_ = 0;
  } catch (...) {
    transactionDepth_ = 0;
    rollBack();
    throw;
  }
}

void Store::rollBack() {
  // SQLite may have ended the transaction itself (a full disk, an I/O error).
  if (!sqlite3_get_autocommit(writer_.db))
    sqlite3_exec(writer_.db, "ROLLBACK", nullptr, nullptr, nullptr);
  rolledBack();
}

void Store::rolledBack() {
  for (auto& hook : rollbackHooks_) hook();
}

bool Store::inTransaction() const { return tInTransaction == this; }

void Store::write(const std::function<void()>& body) {
  if (tInTransaction == this) {
    body();
    return;
  }
  QueuedWrite mine(body);
  bool leads = false;
  {
    palvora::detail::UniqueLock lock(groupMutex_);
    queued_.push_back(&mine);
    writing_.fetch_add(1, std::memory_order_acq_rel);
    if (leading_) {
      // Another caller leads: it runs this body in its group, or hands the lead over.
      mine.changed.wait(
          lock, [&]() REQUIRES(groupMutex_) { return mine.state != QueuedWrite::State::Queued; });
      leads = mine.state == QueuedWrite::State::Leads;
    } else {
      leading_ = true;
      leads = true;
    }
  }
  // Leading, this caller's write is the first in the queue.
  if (leads) leadGroup();
  writing_.fetch_sub(1, std::memory_order_acq_rel);
  if (mine.error) std::rethrow_exception(mine.error);
}

void Store::leadGroup() {
  std::vector<QueuedWrite*> group;
  {
    StoreLock guard(mutex_);
    {
      // What queued up while the lock was taken joins too.
      palvora::detail::MutexLock lock(groupMutex_);
      std::size_t count = std::min(queued_.size(), kMaxGroup);
      group.assign(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    runGroup(group);
  }
  palvora::detail::MutexLock lock(groupMutex_);
  // Notified under the lock: a caller cannot return (and take its QueuedWrite with it) before.
  for (std::size_t i = 1; i < group.size(); ++i) {
    group[i]->state = QueuedWrite::State::Done;
    group[i]->changed.notifyOne();
  }
  group.front()->state = QueuedWrite::State::Done;
  if (queued_.empty()) {
    leading_ = false;
  } else {
    queued_.front()->state = QueuedWrite::State::Leads;
    queued_.front()->changed.notifyOne();
  }
}

void Store::runGroup(const std::vector<QueuedWrite*>& group) {
  if (group.size() > 1 && runShared(group)) return;
  // A group of one, or a shared transaction that could not go on (nothing of it was kept):
  // each body that did not fail itself runs alone, and succeeds or fails on its own.
  for (QueuedWrite* write : group) {
    if (write->error) continue;
    try {
      runAlone(write->body);
    } catch (...) {
      write->error = std::current_exception();
    }
  }
}

bool Store::runShared(const std::vector<QueuedWrite*>& group) {
  // Each body in a savepoint; a body that throws is undone alone, unless its failure ended the
  // whole transaction (SQLite may roll back on a full disk or an I/O error).
  bool ended = false;
  {
    InTransaction marked(this);
    try {
      exec("BEGIN IMMEDIATE");
    } catch (...) {
      ended = true;
    }
    transactionDepth_ = 1;
    for (std::size_t i = 0; i < group.size() && !ended; ++i) {
      try {
        exec("SAVEPOINT grouped_write");
      } catch (...) {
        ended = true;
        break;
      }
      try {
        group[i]->body();
        exec("RELEASE grouped_write");
      } catch (...) {
        group[i]->error = std::current_exception();
        if (sqlite3_get_autocommit(writer_.db) ||
            sqlite3_exec(writer_.db, "ROLLBACK TO grouped_write; RELEASE grouped_write", nullptr,
                         nullptr, nullptr) != SQLITE_OK) {
          ended = true;
        }
        rolledBack();
      }
    }
    if (!ended) {
      try {
        exec("COMMIT");
      } catch (...) {
        ended = true;
      }
    }
    transactionDepth_ = 0;
  }
  if (ended) rollBack();
  return !ended;
}

void Store::addSchema(const std::string& ddl) { execScript(ddl); }

void Store::addAppTable(const std::string& table) {
  if (!isIdentifier(table)) throw StoreError("not a table name: " + table);
  StoreLock guard(mutex_);
  appTables_.push_back(table);
}

void Store::onReset(AppHook hook) {
  StoreLock guard(mutex_);
  resetHooks_.push_back(std::move(hook));
}

void Store::onRollback(std::function<void()> hook) {
  StoreLock guard(mutex_);
  rollbackHooks_.push_back(std::move(hook));
}

void Store::resetApp(const std::string& app) {
  StoreLock guard(mutex_);
  transaction([&]() REQUIRES(mutex_) {
    // Table names come from the modules' code (checked in addAppTable), never from a request.
    for (const std::string& table : appTables_)
      exec("DELETE FROM " + table + " WHERE app = ?", {app});
  });
  for (auto& hook : resetHooks_) hook(app);
}

std::string Store::journalMode() {
  std::string mode;
  exec("PRAGMA journal_mode", {}, [&](const Row& row) { mode = row.text(0); });
  return mode;
}

bool Store::isEmpty() {
  StoreLock guard(mutex_);
  std::vector<std::string> tables;
  exec("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
       [&](const Row& row) { tables.push_back(row.text(0)); });
  for (const std::string& table : tables) {
    if (!isIdentifier(table)) return false;  // not a table this emulator made
    if (queryInteger("SELECT EXISTS (SELECT 1 FROM " + table + ")").value_or(0) != 0) return false;
  }
  return true;
}

std::set<std::string> Store::appsWithData() {
  StoreLock guard(mutex_);
  std::set<std::string> apps;
  for (const std::string& table : appTables_) {
    exec("SELECT DISTINCT app FROM " + table, {},
         [&](const Row& row) { apps.insert(row.text(0)); });
  }
  return apps;
}

void Store::exportTo(const std::filesystem::path& file) {
  StoreLock guard(mutex_);
  std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
  std::string temporary = (directory / (file.filename().string() + ".XXXXXX")).string();
  // mkstemp makes the file 0600 and empty, as VACUUM INTO requires.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw StoreError("cannot create the export file in " + directory.string());
  ::close(fd);
  try {
    exec("VACUUM INTO ?", {temporary});
    int out = ::open(temporary.c_str(), O_RDONLY);
    if (out >= 0) {
      ::fsync(out);
      ::close(out);
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) throw StoreError("cannot move the export into place at " + file.string());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

void Store::importFrom(const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    throw StoreError("the import file " + file.string() + " is not a readable regular file");
  }
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxImportBytes) {
    throw StoreError("the import file " + file.string() + " is larger than " +
                     std::to_string(kMaxImportBytes >> 20) + " MiB");
  }
  sqlite3* source = nullptr;
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
  struct Close {
    sqlite3*& db;
    ~Close() { sqlite3_close(db); }
  } close{source};
  if (sqlite3_open_v2(file.c_str(), &source, flags, nullptr) != SQLITE_OK) {
    throw StoreError("the import file " + file.string() + " cannot be opened as a database");
  }
  // A damaged or foreign file is refused before anything is replaced.
  std::string check;
  bool ours = false;
  auto step = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& onRow) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(source, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) onRow(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
  };
  bool checked = step("PRAGMA quick_check", [&](sqlite3_stmt* s) {
    if (check.empty()) check = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  });
  if (!checked || check != "ok") {
    throw StoreError("the import file " + file.string() + " is not a sound SQLite database");
  }
  step("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'contents'",
       [&](sqlite3_stmt*) { ours = true; });
  if (!ours) {
    throw StoreError("the import file " + file.string() + " is not an emulator export");
  }

  StoreLock guard(mutex_);
  // Cached statements would keep the old schema; they are prepared again on next use, and the
  // read connections are opened again.
  writer_.dropStatements();
  sqlite3_backup* backup = sqlite3_backup_init(writer_.db, "main", source, "main");
  if (!backup) {
    throw StoreError(std::string("cannot start the import: ") + sqlite3_errmsg(writer_.db));
  }
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  refreshReaders();
  if (rc != SQLITE_DONE) {
    throw StoreError(std::string("the import failed: ") + sqlite3_errstr(rc));
  }
}

}  // namespace palvora::emulator
