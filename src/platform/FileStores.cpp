// File-backed defaults: the cache directory, the preferences store and the credential store.
// Every file is replaced atomically: written to a temporary file in the same directory, then
// renamed over the old one, so a reader (or a crash) sees old or new, never part. Preferences
// and credentials reach the disk before the rename; cache entries are not flushed.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/Json.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"
#include "platform/AtomicFile.h"

namespace palvora::platform {

namespace {

// Entry names come from the library (digests), but a name must never climb out of the
// directory whoever calls.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), detail::unsafeInFileName);
}

// Cache entries stored by the request path, written by one thread behind the callers. Until an
// entry is on disk, a read of its file is answered from here; a direct write or a removal of
// the same file first drops the queued entry and waits for any entry write in progress, so the
// file always ends with the last change made. Entries still queued when the process exits
// normally are written before it ends.
class BehindWriter {
 public:
  // Larger entries, and any entry while this much is queued, are written by the caller.
  static constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

  static BehindWriter& instance() {
    static BehindWriter* writer = new BehindWriter();  // never destroyed: drained at exit
    return *writer;
  }

  // Queues `bytes` for `file`; false when the caller should write it itself.
  bool enqueue(const std::string& file, const Bytes& bytes) {
    if (bytes.size() > kMaxEntryBytes) return false;
    if (unchanged(file, bytes)) return true;
    palvora::detail::MutexLock lock(mutex_);
    adoptAfterFork();
    auto found = pending_.find(file);
    if (found != pending_.end() && *found->second.bytes == bytes) return true;
    const std::size_t replaced = found == pending_.end() ? 0 : found->second.bytes->size();
    if (queuedBytes_ - replaced + bytes.size() > kMaxQueuedBytes) return false;
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
      static const bool drainsAtExit = std::atexit([] { instance().drain(); }) == 0;
      (void)drainsAtExit;
    }
    Queued entry{std::make_shared<const Bytes>(bytes), ++numbered_};
    queuedBytes_ = queuedBytes_ - replaced + bytes.size();
    if (found == pending_.end()) {
      pending_.emplace(file, std::move(entry));
      queue_.push_back(file);
      if (waiting_) wake_.notifyOne();
    } else {
      found->second = std::move(entry);  // the writer picks up the newest bytes
    }
    return true;
  }

  // The queued bytes of `file` and their number, if it has any.
  std::optional<std::pair<Bytes, std::uint64_t>> queued(const std::string& file) {
    palvora::detail::MutexLock lock(mutex_);
    adoptAfterFork();
    auto found = pending_.find(file);
    if (found == pending_.end()) return std::nullopt;
    return std::make_pair(*found->second.bytes, found->second.number);
  }

  // The number of the entry queued for `file`, if one is.
  std::optional<std::uint64_t> queuedNumber(const std::string& file) {
    palvora::detail::MutexLock lock(mutex_);
    adoptAfterFork();
    auto found = pending_.find(file);
    if (found == pending_.end()) return std::nullopt;
    return found->second.number;
  }

  // The names of the queued entries directly inside `directory`.
  std::vector<std::string> queuedNamesIn(const std::filesystem::path& directory) {
    palvora::detail::MutexLock lock(mutex_);
    adoptAfterFork();
    std::vector<std::string> names;
    for (const auto& [file, entry] : pending_) {
      const std::filesystem::path path = detail::textPath(file);
      if (path.parent_path() == directory) names.push_back(detail::pathText(path.filename()));
    }
    return names;
  }

  // Drops the queued entry of `file` and runs `change` while no entry is being written;
  // `change` is told whether an entry was dropped.
  template <typename Change>
  bool instead(const std::string& file, Change change) {
    palvora::detail::MutexLock disk(diskMutex_);
    bool dropped = false;
    {
      palvora::detail::MutexLock lock(mutex_);
      adoptAfterFork();
      auto found = pending_.find(file);
      if (found != pending_.end()) {
        queuedBytes_ -= found->second.bytes->size();
        pending_.erase(found);
        dropped = true;
      }
      forget(file);
    }
    return change(dropped);
  }

  // Waits until every queued entry is written.
  void drain() {
    palvora::detail::UniqueLock lock(mutex_);
    if (owner_ != detail::processId()) return;  // a child's copy has no writer
    idle_.wait(lock, [this]() REQUIRES(mutex_) { return queue_.empty() && !busy_; });
  }

 private:
  BehindWriter() : owner_(detail::processId()) {}

  // A forked child starts empty: the queued entries are its parent's to write, and the writer
  // thread did not come along.
  void adoptAfterFork() REQUIRES(mutex_) {
    if (owner_ == detail::processId()) return;
    owner_ = detail::processId();
    pending_.clear();
    queue_.clear();
    written_.clear();
    writtenBytes_ = 0;
    queuedBytes_ = 0;
    busy_ = false;
    started_ = false;
  }

  // True when `file` is, unchanged, the file this writer last wrote with these very bytes:
  // storing them again would change nothing.
  bool unchanged(const std::string& file, const Bytes& bytes) EXCLUDES(mutex_) {
    detail::EntryStamp stamp;
    {
      palvora::detail::MutexLock lock(mutex_);
      adoptAfterFork();
      if (pending_.count(file) != 0) return false;
      auto found = written_.find(file);
      if (found == written_.end() || *found->second.bytes != bytes) return false;
      stamp = found->second.stamp;
      found->second.lastUse = ++uses_;
    }
    return detail::regularFileStamp(detail::textPath(file)) == stamp;
  }

  // Keeps what was written to `file` for unchanged(), within a small budget (the least
  // recently used record makes room).
  void remember(const std::string& file, std::shared_ptr<const Bytes> bytes,
                const detail::EntryStamp& stamp) REQUIRES(mutex_) {
    if (bytes->size() > kMaxRememberedBytes) return;
    while (!written_.empty() && writtenBytes_ + bytes->size() > kMaxRememberedBytes) {
      auto oldest = written_.begin();
      for (auto it = written_.begin(); it != written_.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      writtenBytes_ -= oldest->second.bytes->size();
      written_.erase(oldest);
    }
    writtenBytes_ += bytes->size();
    written_[file] = Written{std::move(bytes), stamp, ++uses_};
  }

  void forget(const std::string& file) REQUIRES(mutex_) {
    auto found = written_.find(file);
    if (found == written_.end()) return;
    writtenBytes_ -= found->second.bytes->size();
    written_.erase(found);
  }

  void run() {
    palvora::detail::UniqueLock lock(mutex_);
    while (true) {
      waiting_ = true;
      wake_.wait(lock, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
      waiting_ = false;
      std::string file = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      {
        palvora::detail::MutexLock disk(diskMutex_);
        lock.lock();
        auto found = pending_.find(file);
        std::shared_ptr<const Bytes> bytes =
            found == pending_.end() ? nullptr : found->second.bytes;
        lock.unlock();
        // A direct write or removal since then has taken its place.
        if (bytes) {
          std::uint64_t inode = 0;
          const std::filesystem::path path = detail::textPath(file);
          const bool stored = detail::writeFileAtomically(path, bytes->data(), bytes->size(),
                                                          detail::Durability::Unflushed, &inode);
          if (!stored) log(LogLevel::Warning, "cache entry " + file + " not stored");
          // The stamp of the file now in place, when it is the one just written.
          std::optional<detail::EntryStamp> now;
          if (stored) now = detail::regularFileStamp(path);
          const bool ours = now && now->inode == inode;
          lock.lock();
          forget(file);
          if (ours) remember(file, bytes, *now);
          found = pending_.find(file);
          if (found != pending_.end() && found->second.bytes == bytes) {
            queuedBytes_ -= bytes->size();
            pending_.erase(found);
          } else if (found != pending_.end()) {
            queue_.push_back(file);  // newer bytes came while these were written
          }
          lock.unlock();
        }
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notifyAll();
    }
  }

  palvora::detail::Mutex diskMutex_ ACQUIRED_BEFORE(mutex_);  // held while an entry file changes
  palvora::detail::Mutex mutex_;
  palvora::detail::CondVar wake_;
  palvora::detail::CondVar idle_;
  struct Queued {
    std::shared_ptr<const Bytes> bytes;
    std::uint64_t number = 0;  // distinct for every entry queued
  };
  std::map<std::string, Queued> pending_ GUARDED_BY(mutex_);
  // What this writer last wrote to each file, and the stamp of the file it left.
  struct Written {
    std::shared_ptr<const Bytes> bytes;
    detail::EntryStamp stamp;
    std::uint64_t lastUse = 0;
  };
  static constexpr std::size_t kMaxRememberedBytes = std::size_t{4} << 20;
  std::map<std::string, Written> written_ GUARDED_BY(mutex_);
  std::size_t writtenBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t uses_ GUARDED_BY(mutex_) = 0;
  bool waiting_ GUARDED_BY(mutex_) = false;           // by file path
  std::deque<std::string> queue_ GUARDED_BY(mutex_);  // paths, in arrival order
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t numbered_ GUARDED_BY(mutex_) = 0;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  std::uint64_t owner_ GUARDED_BY(mutex_);
};

class FileCacheDirectory : public CacheDirectory {
 public:
  explicit FileCacheDirectory(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::vector<std::string>> list() override {
    std::vector<std::string> names = BehindWriter::instance().queuedNamesIn(path_);
    std::optional<std::vector<std::string>> onDisk = detail::listDirectory(path_);
    if (!onDisk) {
      if (names.empty()) return std::nullopt;
      return names;
    }
    const std::size_t queued = names.size();
    for (std::string& name : *onDisk) {
      if (std::find(names.begin(), names.begin() + queued, name) != names.begin() + queued) {
        continue;
      }
      names.push_back(std::move(name));
    }
    return names;
  }

  std::optional<Bytes> read(const std::string& name) override {
    std::optional<detail::StampedEntry> entry = readStamped(name);
    if (!entry) return std::nullopt;
    return std::move(entry->bytes);
  }

  std::optional<detail::StampedEntry> readStamped(const std::string& name) {
    if (!plainName(name)) return std::nullopt;
    if (auto queued = BehindWriter::instance().queued(entryKey(name))) {
      detail::EntryStamp stamp;
      stamp.queued = queued->second;
      return detail::StampedEntry{std::move(queued->first), stamp};
    }
    if (detail::preparePrivateDirectory(path_, false) != detail::DirectoryStatus::Ready) {
      return std::nullopt;
    }
    detail::StoredFile file = detail::readStoredFile(path_ / name, detail::kMaxCacheEntryBytes);
    if (file.status == detail::ReadStatus::Refused) {
      log(LogLevel::Warning, "cache entry " + name + " not read: " + file.reason);
    }
    if (file.status != detail::ReadStatus::Ok) return std::nullopt;
    return detail::StampedEntry{std::move(file.bytes), file.stamp};
  }

  std::optional<detail::EntryStamp> stampOf(const std::string& name) {
    if (!plainName(name)) return std::nullopt;
    if (std::optional<std::uint64_t> number =
            BehindWriter::instance().queuedNumber(entryKey(name))) {
      detail::EntryStamp stamp;
      stamp.queued = *number;
      return stamp;
    }
    return detail::regularFileStamp(path_ / name);
  }

  bool write(const std::string& name, const Bytes& bytes) override {
    if (!plainName(name)) return false;
    const std::filesystem::path file = path_ / name;
    return BehindWriter::instance().instead(entryKey(name), [&](bool) {
      return detail::writeFileAtomically(file, bytes.data(), bytes.size(),
                                         detail::Durability::Unflushed);
    });
  }

  // Queues the entry for the writer thread; written now when it cannot be queued.
  bool writeBehind(const std::string& name, const Bytes& bytes) {
    if (!plainName(name)) return false;
    if (BehindWriter::instance().enqueue(entryKey(name), bytes)) return true;
    return write(name, bytes);
  }

  bool remove(const std::string& name) override {
    if (!plainName(name)) return false;
    const std::filesystem::path file = path_ / name;
    // An entry still queued is removed by dropping it, whether or not an older file is there.
    return BehindWriter::instance().instead(entryKey(name), [&](bool dropped) {
      const detail::RemoveStatus removed = detail::removeFile(file);
      return removed == detail::RemoveStatus::Removed ||
             (dropped && removed == detail::RemoveStatus::Missing);
    });
  }

 private:
  // The writer's key for an entry: its file's path as UTF-8 text.
  std::string entryKey(const std::string& name) const { return detail::pathText(path_ / name); }

  std::filesystem::path path_;
};

// A JSON object kept in memory and in one file, loaded on first use. A file that exists but
// cannot be used (damaged, not a regular file, too large) is moved aside to "<name>.corrupt"
// before anything replaces it; when it cannot be moved aside, nothing replaces it.
class JsonFileStore {
 public:
  explicit JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<nlohmann::json> get(const std::string& key) {
    palvora::detail::MutexLock lock(mutex_);
    load();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
  }

  void set(const std::string& key, const nlohmann::json& value) {
    palvora::detail::MutexLock lock(mutex_);
    load();
    values_[key] = value;
  }

  void remove(const std::string& key) {
    palvora::detail::MutexLock lock(mutex_);
    load();
    values_.erase(key);
  }

  bool flush() {
    palvora::detail::MutexLock lock(mutex_);
    load();
    if (keep_) {
      log(LogLevel::Warning,
          detail::pathText(file_) + " is not replaced: it could not be read or kept aside");
      return false;
    }
    std::string text;
    try {
      text = values_.dump(2);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    return detail::writeFileAtomically(file_, text.data(), text.size(),
                                       detail::Durability::Flushed);
  }

 private:
  void load() REQUIRES(mutex_) {
    if (loaded_) return;
    loaded_ = true;
    const std::filesystem::path directory = file_.parent_path();
    detail::DirectoryStatus dir = detail::preparePrivateDirectory(directory, false);
    if (dir == detail::DirectoryStatus::Missing) return;
    if (dir == detail::DirectoryStatus::Refused) {
      keep_ = true;  // logged; not ours to read or replace
      return;
    }
    detail::StoredFile file = detail::readStoredFile(file_, detail::kMaxStoreFileBytes);
    if (file.status == detail::ReadStatus::Missing) return;
    if (file.status == detail::ReadStatus::Ok) {
      std::optional<nlohmann::json> parsed =
          palvora::detail::parseJson(file.bytes.data(), file.bytes.size());
      if (parsed && parsed->is_object()) {
        values_ = std::move(*parsed);
        return;
      }
      file.reason = parsed ? "it holds no JSON object" : "it is not readable JSON";
    }
    setAside(file.reason);
  }

  void setAside(const std::string& reason) REQUIRES(mutex_) {
    std::filesystem::path kept = file_;
    kept += ".corrupt";
    std::string failure;
    if (detail::renameFile(file_, kept, failure)) {
      log(LogLevel::Warning,
          detail::pathText(file_) + " not read: " + reason + "; kept as " + detail::pathText(kept));
    } else {
      keep_ = true;
      log(LogLevel::Warning, detail::pathText(file_) + " not read: " + reason +
                                 "; it cannot be kept as " + detail::pathText(kept) + " (" +
                                 failure + ")");
    }
  }

  palvora::detail::Mutex mutex_;
  const std::filesystem::path file_;
  bool loaded_ GUARDED_BY(mutex_) = false;
  bool keep_ GUARDED_BY(mutex_) = false;  // the file on disk must stay: a flush would lose it
  nlohmann::json values_ GUARDED_BY(mutex_) = nlohmann::json::object();
};

class FilePreferencesStore : public PreferencesStore {
 public:
  explicit FilePreferencesStore(std::filesystem::path file) : store_(std::move(file)) {}
  std::optional<nlohmann::json> get(const std::string& key) override { return store_.get(key); }
  void set(const std::string& key, const nlohmann::json& value) override { store_.set(key, value); }
  void remove(const std::string& key) override { store_.remove(key); }
  bool flush() override { return store_.flush(); }

 private:
  JsonFileStore store_;
};

class FileCredentialStore : public SecureCredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file) : store_(std::move(file)) {}

  bool put(const std::string& name, const std::string& value) override {
    palvora::detail::MutexLock lock(mutex_);
    store_.set(name, value);
    return store_.flush();
  }

  std::optional<std::string> read(const std::string& name) override {
    palvora::detail::MutexLock lock(mutex_);
    std::optional<nlohmann::json> value = store_.get(name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }

  bool remove(const std::string& name) override {
    palvora::detail::MutexLock lock(mutex_);
    if (!store_.get(name)) return true;
    store_.remove(name);
    return store_.flush();
  }

 private:
  palvora::detail::Mutex mutex_;  // makes each change and its write one step
  JsonFileStore store_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<CacheDirectory> makeFileCacheDirectory(const std::filesystem::path& path) {
  return std::make_shared<FileCacheDirectory>(path);
}

namespace detail {

bool storeCacheEntry(CacheDirectory& directory, const std::string& name, const Bytes& bytes) {
  if (auto* files = dynamic_cast<FileCacheDirectory*>(&directory)) {
    return files->writeBehind(name, bytes);
  }
  return directory.write(name, bytes);
}

void drainCacheWrites() { BehindWriter::instance().drain(); }

std::optional<StampedEntry> readCacheEntry(CacheDirectory& directory, const std::string& name) {
  if (auto* files = dynamic_cast<FileCacheDirectory*>(&directory)) return files->readStamped(name);
  std::optional<Bytes> bytes = directory.read(name);
  if (!bytes) return std::nullopt;
  return StampedEntry{std::move(*bytes), std::nullopt};
}

std::optional<EntryStamp> cacheEntryStamp(CacheDirectory& directory, const std::string& name) {
  if (auto* files = dynamic_cast<FileCacheDirectory*>(&directory)) return files->stampOf(name);
  return std::nullopt;
}

}  // namespace detail

std::shared_ptr<PreferencesStore> makeFilePreferencesStore(const std::filesystem::path& file) {
  return std::make_shared<FilePreferencesStore>(file);
}

std::shared_ptr<SecureCredentialStore> makeFileCredentialStore(const std::filesystem::path& file) {
  return std::make_shared<FileCredentialStore>(file);
}

}  // namespace palvora::platform
