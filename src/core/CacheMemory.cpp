#include "core/CacheMemory.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include "platform/AtomicFile.h"

namespace palvora::detail {

namespace {

using platform::Bytes;
using platform::CacheDirectory;

// One entry of one directory. The directory is compared by address; a queued entry holds the
// directory itself, so that its address cannot be reused while it is queued.
using EntryKey = std::pair<const CacheDirectory*, std::string>;

// The writer behind the callers (see the header). One thread, started by the first entry
// queued; its queue is bounded.
class BehindWriter {
 public:
  // Any entry that fits is queued while the queue has room (a large reply written on the
  // caller's thread costs it milliseconds: a 10 MB one about 17 ms, against about 1 ms to copy
  // it into the queue); an entry met by a full queue is written by the caller.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxEntryBytes = kMaxQueuedBytes;

  static BehindWriter& instance() {
    static BehindWriter* writer = new BehindWriter();  // never destroyed: drained at exit
    return *writer;
  }

  // Queues `bytes` for the entry; false when the caller should write it itself.
  bool enqueue(const std::shared_ptr<CacheDirectory>& directory, const std::string& name,
               const Bytes& bytes) {
    if (bytes.size() > kMaxEntryBytes) return false;
    const EntryKey key{directory.get(), name};
    if (unchanged(directory, key, bytes)) return true;
    MutexLock lock(mutex_);
    adoptAfterFork();
    auto found = pending_.find(key);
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
    Queued entry{directory, std::make_shared<const Bytes>(bytes), ++numbered_};
    queuedBytes_ = queuedBytes_ - replaced + bytes.size();
    if (found == pending_.end()) {
      pending_.emplace(key, std::move(entry));
      queue_.push_back(key);
      if (waiting_) wake_.notifyOne();
    } else {
      found->second = std::move(entry);  // the writer picks up the newest bytes
    }
    return true;
  }

  // The queued bytes of the entry and their number, if it has any.
  std::optional<std::pair<Bytes, std::uint64_t>> queued(const EntryKey& key) {
    MutexLock lock(mutex_);
    adoptAfterFork();
    auto found = pending_.find(key);
    if (found == pending_.end()) return std::nullopt;
    return std::make_pair(*found->second.bytes, found->second.number);
  }

  // The number of the entry queued, if one is.
  std::optional<std::uint64_t> queuedNumber(const EntryKey& key) {
    MutexLock lock(mutex_);
    adoptAfterFork();
    auto found = pending_.find(key);
    if (found == pending_.end()) return std::nullopt;
    return found->second.number;
  }

  // The names of the entries queued for `directory`.
  std::vector<std::string> queuedNamesOf(const CacheDirectory* directory) {
    MutexLock lock(mutex_);
    adoptAfterFork();
    std::vector<std::string> names;
    for (const auto& [key, entry] : pending_) {
      if (key.first == directory) names.push_back(key.second);
    }
    return names;
  }

  // Drops the queued entry and runs `change` while no entry is being written; `change` is
  // told whether an entry was dropped. A change made on a thread that holds the entries
  // already runs at once: the writer writing through a directory's write(), or a change through
  // a wrapper reaching the directory it wraps (which drops that directory's queued entry too).
  template <typename Change>
  bool instead(const EntryKey& key, Change change) {
    const std::thread::id self = std::this_thread::get_id();
    bool nested = false;
    bool writer = false;
    {
      MutexLock lock(mutex_);
      nested = diskHolder_ == self;
      writer = writerThread_ == self;
    }
    if (nested) return change(writer ? false : drop(key));
    MutexLock disk(diskMutex_);
    struct Holding {
      BehindWriter& writer;
      explicit Holding(BehindWriter& w) : writer(w) { writer.hold(std::this_thread::get_id()); }
      ~Holding() { writer.hold(std::thread::id()); }
    } holding(*this);
    return change(drop(key));
  }

  // The queued entry of `key` dropped; true when there was one.
  bool drop(const EntryKey& key) {
    MutexLock lock(mutex_);
    adoptAfterFork();
    forget(key);
    auto found = pending_.find(key);
    if (found == pending_.end()) return false;
    queuedBytes_ -= found->second.bytes->size();
    pending_.erase(found);
    return true;
  }

  // Records which thread holds diskMutex_ (none: a default id).
  void hold(std::thread::id holder) {
    MutexLock lock(mutex_);
    diskHolder_ = holder;
  }

  // Waits until every queued entry is written.
  void drain() {
    UniqueLock lock(mutex_);
    if (owner_ != platform::detail::processId()) return;  // a child's copy has no writer
    idle_.wait(lock, [this]() REQUIRES(mutex_) { return queue_.empty() && !busy_; });
  }

 private:
  BehindWriter() : owner_(platform::detail::processId()) {}

  // A forked child starts empty: the queued entries are its parent's to write, and the writer
  // thread did not come along.
  void adoptAfterFork() REQUIRES(mutex_) {
    if (owner_ == platform::detail::processId()) return;
    owner_ = platform::detail::processId();
    pending_.clear();
    queue_.clear();
    written_.clear();
    writtenBytes_ = 0;
    queuedBytes_ = 0;
    busy_ = false;
    started_ = false;
    writerThread_ = std::thread::id();
    diskHolder_ = std::thread::id();
  }

  // True when the entry is, unchanged by its directory's stamp, the one this writer last wrote
  // with these very bytes: storing them again would change nothing. A directory with no
  // stamps is always written.
  bool unchanged(const std::shared_ptr<CacheDirectory>& directory, const EntryKey& key,
                 const Bytes& bytes) EXCLUDES(mutex_) {
    std::string stamp;
    {
      MutexLock lock(mutex_);
      adoptAfterFork();
      if (pending_.count(key) != 0) return false;
      auto found = written_.find(key);
      if (found == written_.end() || found->second.directory.lock() != directory ||
          *found->second.bytes != bytes) {
        return false;
      }
      stamp = found->second.stamp;
      found->second.lastUse = ++uses_;
    }
    return directory->stamp(key.second) == stamp;
  }

  // Keeps what was written to the entry for unchanged(), within a small budget (the least
  // recently used record makes room).
  void remember(const EntryKey& key, const std::shared_ptr<CacheDirectory>& directory,
                std::shared_ptr<const Bytes> bytes, std::string stamp) REQUIRES(mutex_) {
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
    written_[key] = Written{directory, std::move(bytes), std::move(stamp), ++uses_};
  }

  void forget(const EntryKey& key) REQUIRES(mutex_) {
    auto found = written_.find(key);
    if (found == written_.end()) return;
    writtenBytes_ -= found->second.bytes->size();
    written_.erase(found);
  }

  void run() {
    UniqueLock lock(mutex_);
    writerThread_ = std::this_thread::get_id();
    while (true) {
      waiting_ = true;
      wake_.wait(lock, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
      waiting_ = false;
      EntryKey key = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      {
        MutexLock disk(diskMutex_);
        lock.lock();
        diskHolder_ = writerThread_;
        auto found = pending_.find(key);
        std::shared_ptr<CacheDirectory> directory;
        std::shared_ptr<const Bytes> bytes;
        if (found != pending_.end()) {
          directory = found->second.directory;
          bytes = found->second.bytes;
        }
        lock.unlock();
        // A direct write or removal since then has taken its place.
        if (bytes) {
          const bool stored = directory->write(key.second, *bytes);
          if (!stored) {
            platform::log(platform::LogLevel::Warning, "cache entry " + key.second + " not stored");
          }
          lock.lock();
          forget(key);
          found = pending_.find(key);
          const bool settled = found != pending_.end() && found->second.bytes == bytes;
          if (settled) {
            queuedBytes_ -= bytes->size();
            pending_.erase(found);
          } else if (found != pending_.end()) {
            queue_.push_back(key);  // newer bytes came while these were written
          }
          lock.unlock();
          // The version the directory now names, for unchanged(): asked once the entry is no
          // longer queued (the default directory names a queued entry by its number).
          std::optional<std::string> now;
          if (stored && settled) now = directory->stamp(key.second);
          lock.lock();
          if (now && pending_.count(key) == 0) remember(key, directory, bytes, std::move(*now));
          lock.unlock();
        }
        lock.lock();
        diskHolder_ = std::thread::id();
        lock.unlock();
        // The directory is let go outside the writer's locks (its destructor is the
        // application's code).
        directory.reset();
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notifyAll();
    }
  }

  Mutex diskMutex_ ACQUIRED_BEFORE(mutex_);  // held while an entry changes
  Mutex mutex_;
  CondVar wake_;
  CondVar idle_;
  struct Queued {
    std::shared_ptr<CacheDirectory> directory;
    std::shared_ptr<const Bytes> bytes;
    std::uint64_t number = 0;  // distinct for every entry queued
  };
  std::map<EntryKey, Queued> pending_ GUARDED_BY(mutex_);
  // What this writer last wrote to each entry, and the stamp its directory then gave.
  struct Written {
    std::weak_ptr<CacheDirectory> directory;
    std::shared_ptr<const Bytes> bytes;
    std::string stamp;
    std::uint64_t lastUse = 0;
  };
  static constexpr std::size_t kMaxRememberedBytes = std::size_t{4} << 20;
  std::map<EntryKey, Written> written_ GUARDED_BY(mutex_);
  std::size_t writtenBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t uses_ GUARDED_BY(mutex_) = 0;
  bool waiting_ GUARDED_BY(mutex_) = false;
  std::deque<EntryKey> queue_ GUARDED_BY(mutex_);  // in arrival order
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t numbered_ GUARDED_BY(mutex_) = 0;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  std::uint64_t owner_ GUARDED_BY(mutex_);
  std::thread::id writerThread_ GUARDED_BY(mutex_);
  std::thread::id diskHolder_ GUARDED_BY(mutex_);  // the thread holding diskMutex_, if any
};

// A few entries of moderate size: enough for the searches an application repeats.
constexpr std::size_t kMaxEntries = 32;
// Limits the raw bytes, not the parsed form; exactly 262144 bytes is still kept.
constexpr std::size_t kMaxEntryBytes = std::size_t{256} << 10;

struct Remembered {
  const platform::CacheDirectory* directory = nullptr;  // compared, never used
  std::string name;
  // The version it was read from; absent for a directory that names no versions, whose
  // entries are recognised by their bytes instead.
  EntryVersion stamp;
  std::shared_ptr<const ParsedEntry> entry;
  std::uint64_t lastUse = 0;
};

struct Memory {
  Mutex mutex;
  std::vector<Remembered> entries GUARDED_BY(mutex);
  std::uint64_t uses GUARDED_BY(mutex) = 0;
};

Memory& memory() {
  static Memory* m = new Memory();  // never destroyed: usable while the process exits
  return *m;
}

}  // namespace

// Concurrent first callers wait on the lock and share one result. An empty result counts as made,
// and later calls ignore their `map`.
std::shared_ptr<const ParsedEntry::Contents> ParsedEntry::contents(
    const std::function<Contents()>& map) const {
  MutexLock lock(mutex_);
  if (!contents_) contents_ = std::make_shared<const Contents>(map());
  return contents_;
}

std::shared_ptr<const ParsedEntry> rememberedEntry(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name) {
  std::shared_ptr<const ParsedEntry> found;
  std::string stamp;
  {
    Memory& m = memory();
    MutexLock lock(m.mutex);
    for (Remembered& r : m.entries) {
      if (r.directory == directory.get() && r.name == name && r.stamp) {
        found = r.entry;
        stamp = *r.stamp;
        r.lastUse = ++m.uses;
        break;
      }
    }
  }
  if (!found) return nullptr;
  EntryVersion now = entryVersion(directory, name);
  if (!now || *now != stamp) return nullptr;
  return found;
}

std::shared_ptr<const ParsedEntry> rememberedWithBytes(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name,
    const platform::Bytes& bytes) {
  Memory& m = memory();
  MutexLock lock(m.mutex);
  for (Remembered& r : m.entries) {
    if (r.directory == directory.get() && r.name == name && !r.stamp) {
      if (r.entry->bytes != bytes) return nullptr;
      r.lastUse = ++m.uses;
      return r.entry;
    }
  }
  return nullptr;
}

void rememberEntry(const std::shared_ptr<platform::CacheDirectory>& directory,
                   const std::string& name, const EntryVersion& version,
                   const platform::Bytes& bytes, const nlohmann::json& json) {
  if (bytes.size() > kMaxEntryBytes) return;
  auto kept = std::make_shared<const ParsedEntry>(bytes, json);
  Memory& m = memory();
  MutexLock lock(m.mutex);
  Remembered* slot = nullptr;
  for (Remembered& r : m.entries) {
    if (r.directory == directory.get() && r.name == name) slot = &r;
  }
  if (!slot && m.entries.size() < kMaxEntries) slot = &m.entries.emplace_back();
  if (!slot) {
    slot = &m.entries.front();
    for (Remembered& r : m.entries) {
      if (r.lastUse < slot->lastUse) slot = &r;
    }
  }
  slot->directory = directory.get();
  slot->name = name;
  slot->stamp = version;
  slot->entry = std::move(kept);
  slot->lastUse = ++m.uses;
}

bool storeEntryBehind(const std::shared_ptr<CacheDirectory>& directory, const std::string& name,
                      const Bytes& bytes) {
  if (BehindWriter::instance().enqueue(directory, name, bytes)) return true;
  return writeEntry(directory, name, bytes);
}

bool writeEntry(const std::shared_ptr<CacheDirectory>& directory, const std::string& name,
                const Bytes& bytes) {
  return BehindWriter::instance().instead({directory.get(), name},
                                          [&](bool) { return directory->write(name, bytes); });
}

bool removeEntry(const std::shared_ptr<CacheDirectory>& directory, const std::string& name) {
  // An entry still queued is removed by dropping it, whether or not an older one is there.
  return BehindWriter::instance().instead({directory.get(), name}, [&](bool dropped) {
    const bool removed = directory->remove(name);
    if (removed || !dropped) return removed;
    // The queued entry was never written: gone unless an older one is still there.
    std::optional<std::vector<std::string>> names = directory->list();
    return names && std::find(names->begin(), names->end(), name) == names->end();
  });
}

std::optional<Bytes> readEntry(const std::shared_ptr<CacheDirectory>& directory,
                               const std::string& name) {
  if (auto queued = BehindWriter::instance().queued({directory.get(), name})) {
    return std::move(queued->first);
  }
  return directory->read(name);
}

std::optional<VersionedEntry> readVersionedEntry(const std::shared_ptr<CacheDirectory>& directory,
                                                 const std::string& name) {
  if (auto queued = BehindWriter::instance().queued({directory.get(), name})) {
    return VersionedEntry{std::move(queued->first), "q" + std::to_string(queued->second)};
  }
  std::optional<std::string> stamp = directory->stamp(name);
  std::optional<Bytes> bytes = directory->read(name);
  if (!bytes) return std::nullopt;
  VersionedEntry entry{std::move(*bytes), std::nullopt};
  if (stamp) entry.version = "d" + *stamp;
  return entry;
}

EntryVersion entryVersion(const std::shared_ptr<CacheDirectory>& directory,
                          const std::string& name) {
  if (auto number = BehindWriter::instance().queuedNumber({directory.get(), name})) {
    return "q" + std::to_string(*number);
  }
  std::optional<std::string> stamp = directory->stamp(name);
  if (!stamp) return std::nullopt;
  return "d" + *stamp;
}

std::optional<std::vector<std::string>> listEntries(
    const std::shared_ptr<CacheDirectory>& directory) {
  std::vector<std::string> names = BehindWriter::instance().queuedNamesOf(directory.get());
  std::optional<std::vector<std::string>> listed = directory->list();
  if (!listed) {
    if (names.empty()) return std::nullopt;
    return names;
  }
  const std::size_t queued = names.size();
  for (std::string& name : *listed) {
    if (std::find(names.begin(), names.begin() + queued, name) != names.begin() + queued) {
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

void drainEntryWrites() { BehindWriter::instance().drain(); }

std::optional<std::pair<Bytes, std::uint64_t>> queuedEntryOf(const CacheDirectory* directory,
                                                             const std::string& name) {
  return BehindWriter::instance().queued({directory, name});
}

std::optional<std::uint64_t> queuedNumberOf(const CacheDirectory* directory,
                                            const std::string& name) {
  return BehindWriter::instance().queuedNumber({directory, name});
}

std::vector<std::string> queuedNamesOf(const CacheDirectory* directory) {
  return BehindWriter::instance().queuedNamesOf(directory);
}

bool changeEntryOf(const CacheDirectory* directory, const std::string& name,
                   const std::function<bool(bool dropped)>& change) {
  return BehindWriter::instance().instead({directory, name}, change);
}

}  // namespace palvora::detail

namespace palvora::platform::detail {

void drainCacheWrites() { palvora::detail::drainEntryWrites(); }

}  // namespace palvora::platform::detail
