// File-backed defaults: the cache directory, the preferences store and the credential store.
// Every file is replaced atomically: written to a temporary file in the same directory, then
// renamed over the old one, so a reader (or a crash) sees old or new, never part. Preferences
// and credentials reach the disk before the rename; cache entries are not flushed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/Json.h"
#include "palvora/common/ThreadSafety.h"
#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"

namespace palvora::platform {

namespace detail {

namespace {

std::string errnoText(int code) { return std::strerror(code); }

// An open file descriptor, closed when the holder goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; true when the close succeeded (a write error may only show here).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

int openDirectory(const std::filesystem::path& directory) {
  return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

EntryStamp stampOf(const struct stat& st) {
  EntryStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

DirectoryStatus preparePrivateDirectory(const std::filesystem::path& directory, bool create) {
  FileDescriptor fd(openDirectory(directory));
  if (fd.get() < 0 && errno == ENOENT) {
    if (!create) return DirectoryStatus::Missing;
    // Every directory made here is private: the ones above ours (a fresh ~/.config/<app>
    // above the credentials directory) hold our files too.
    std::filesystem::path made;
    for (const auto& part : directory.parent_path()) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      log(LogLevel::Warning,
          "cannot create the directory " + directory.string() + ": " + errnoText(errno));
      return DirectoryStatus::Refused;
    }
    fd.reset(openDirectory(directory));
  }
  if (fd.get() < 0) {
    log(LogLevel::Warning,
        "cannot open the directory " + directory.string() + ": " + errnoText(errno));
    return DirectoryStatus::Refused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    log(LogLevel::Warning,
        "cannot examine the directory " + directory.string() + ": " + errnoText(errno));
    return DirectoryStatus::Refused;
  }
  if (st.st_uid != ::geteuid()) {
    log(LogLevel::Warning, "refusing the directory " + directory.string() +
                               ": it belongs to another user (uid " + std::to_string(st.st_uid) +
                               ")");
    return DirectoryStatus::Refused;
  }
  if ((st.st_mode & S_ISVTX) != 0) {
    // A sticky directory (such as /tmp) is shared by design and never ours to close.
    log(LogLevel::Warning,
        "refusing the directory " + directory.string() + ": it is a shared directory");
    return DirectoryStatus::Refused;
  }
  if ((st.st_mode & 077) != 0) {
    // Others could read our files or put their own in: make it private again.
    if (::fchmod(fd.get(), 0700) != 0) {
      log(LogLevel::Warning, "cannot set the directory " + directory.string() +
                                 " back to mode 0700: " + errnoText(errno));
      return DirectoryStatus::Refused;
    }
    log(LogLevel::Warning, "the directory " + directory.string() + " had mode " +
                               octal(st.st_mode) + "; set back to 0700");
  }
  return DirectoryStatus::Ready;
}

bool writeFileAtomically(const std::filesystem::path& file, const void* data, std::size_t size,
                         Durability durability, std::uint64_t* inode) {
  const std::filesystem::path directory = file.parent_path();
  if (preparePrivateDirectory(directory, true) != DirectoryStatus::Ready) return false;
  std::string temporary = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkstemp(temporary.data()));  // created 0600, never through a link
  if (fd.get() < 0) return false;
  bool ok = writeAll(fd.get(), data, size);
  if (ok && durability == Durability::Flushed) ok = ::fsync(fd.get()) == 0;
  if (ok && inode) {
    struct stat st {};
    ok = ::fstat(fd.get(), &st) == 0;
    *inode = static_cast<std::uint64_t>(st.st_ino);
  }
  ok = fd.close() && ok;
  // A rename over the old file: readers, and the disk after a crash, see the old file or the
  // new one whole (ext4 by default writes out a file renamed over another before the rename
  // reaches its journal).
  if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (durability == Durability::Flushed) {
    // The rename itself reaches the disk with the directory.
    FileDescriptor dir(openDirectory(directory));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
  return true;
}

StoredFile readStoredFile(const std::filesystem::path& file, std::size_t maxBytes) {
  StoredFile result;
  auto refuse = [&](std::string reason) {
    result.status = ReadStatus::Refused;
    result.reason = std::move(reason);
    result.bytes.clear();
    return result;
  };
  // No link is followed and nothing blocks: a FIFO opens at once and is refused below.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return result;  // Missing
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return refuse("it cannot be opened: " + errnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse("it cannot be examined: " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return refuse("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  result.stamp = stampOf(st);
  const std::string tooLarge = "it is larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return refuse(tooLarge);
  // A regular file needs no O_NONBLOCK; reads then wait for the disk as usual.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  result.bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("it cannot be read: " + errnoText(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds for what is read, not what was listed.
    if (result.bytes.size() + static_cast<std::size_t>(n) > maxBytes) return refuse(tooLarge);
    result.bytes.insert(result.bytes.end(), buffer, buffer + n);
  }
  result.status = ReadStatus::Ok;
  return result;
}

}  // namespace detail

namespace {

// Entry names come from the library (digests), but a name must never climb out of the
// directory whoever calls.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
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
      std::filesystem::path path(file);
      if (path.parent_path() == directory) names.push_back(path.filename().string());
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
    if (owner_ != ::getpid()) return;  // a child's copy has no writer
    idle_.wait(lock, [this]() REQUIRES(mutex_) { return queue_.empty() && !busy_; });
  }

 private:
  BehindWriter() : owner_(::getpid()) {}

  // A forked child starts empty: the queued entries are its parent's to write, and the writer
  // thread did not come along.
  void adoptAfterFork() REQUIRES(mutex_) {
    if (owner_ == ::getpid()) return;
    owner_ = ::getpid();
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
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && detail::stampOf(st) == stamp;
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
          const bool stored = detail::writeFileAtomically(file, bytes->data(), bytes->size(),
                                                          detail::Durability::Unflushed, &inode);
          if (!stored) log(LogLevel::Warning, "cache entry " + file + " not stored");
          // The stamp of the file now in place, when it is the one just written.
          struct stat st {};
          const bool ours = stored && ::lstat(file.c_str(), &st) == 0 &&
                            static_cast<std::uint64_t>(st.st_ino) == inode;
          lock.lock();
          forget(file);
          if (ours) remember(file, bytes, detail::stampOf(st));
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
  pid_t owner_ GUARDED_BY(mutex_);
};

class FileCacheDirectory : public CacheDirectory {
 public:
  explicit FileCacheDirectory(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::vector<std::string>> list() override {
    std::vector<std::string> names = BehindWriter::instance().queuedNamesIn(path_);
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) {
      if (names.empty()) return std::nullopt;
      return names;
    }
    const std::size_t queued = names.size();
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (std::find(names.begin(), names.begin() + queued, name) != names.begin() + queued) {
        continue;
      }
      names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  std::optional<Bytes> read(const std::string& name) override {
    std::optional<detail::StampedEntry> entry = readStamped(name);
    if (!entry) return std::nullopt;
    return std::move(entry->bytes);
  }

  std::optional<detail::StampedEntry> readStamped(const std::string& name) {
    if (!plainName(name)) return std::nullopt;
    if (auto queued = BehindWriter::instance().queued((path_ / name).string())) {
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
    const std::filesystem::path file = path_ / name;
    if (std::optional<std::uint64_t> number =
            BehindWriter::instance().queuedNumber(file.string())) {
      detail::EntryStamp stamp;
      stamp.queued = *number;
      return stamp;
    }
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return detail::stampOf(st);
  }

  bool write(const std::string& name, const Bytes& bytes) override {
    if (!plainName(name)) return false;
    const std::filesystem::path file = path_ / name;
    return BehindWriter::instance().instead(file.string(), [&](bool) {
      return detail::writeFileAtomically(file, bytes.data(), bytes.size(),
                                         detail::Durability::Unflushed);
    });
  }

  // Queues the entry for the writer thread; written now when it cannot be queued.
  bool writeBehind(const std::string& name, const Bytes& bytes) {
    if (!plainName(name)) return false;
    if (BehindWriter::instance().enqueue((path_ / name).string(), bytes)) return true;
    return write(name, bytes);
  }

  bool remove(const std::string& name) override {
    if (!plainName(name)) return false;
    const std::filesystem::path file = path_ / name;
    // An entry still queued is removed by dropping it, whether or not an older file is there.
    return BehindWriter::instance().instead(file.string(), [&](bool dropped) {
      return ::unlink(file.c_str()) == 0 || (dropped && errno == ENOENT);
    });
  }

 private:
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
          "" + file_.string() + " is not replaced: it could not be read or kept aside");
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
    const bool moved = ::rename(file_.c_str(), kept.c_str()) == 0;
    const int code = errno;
    if (moved) {
      log(LogLevel::Warning,
          "" + file_.string() + " not read: " + reason + "; kept as " + kept.string());
    } else {
      keep_ = true;
      log(LogLevel::Warning, "" + file_.string() + " not read: " + reason +
                                 "; it cannot be kept as " + kept.string() + " (" +
                                 std::strerror(code) + ")");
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
