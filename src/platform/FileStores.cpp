// File-backed defaults: the cache directory, the preferences store and the credential store.
// Every file is replaced atomically: written to a temporary file in the same directory, then
// renamed over the old one, so a reader (or a crash) sees old or new, never part. Preferences
// and credentials reach the disk before the rename; cache entries are not flushed.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/CacheMemory.h"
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

// The default cache directory: one file per entry. Entries stored by the request path reach
// it through write() from the cache's writer (core/CacheMemory.h). Its own operations answer
// and replace its queued entries too, so that an application's wrapper calling them directly
// sees what the cache does.
class FileCacheDirectory : public CacheDirectory {
 public:
  explicit FileCacheDirectory(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::vector<std::string>> list() override {
    std::vector<std::string> names = palvora::detail::queuedNamesOf(this);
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
    if (!plainName(name)) return std::nullopt;
    if (auto queued = palvora::detail::queuedEntryOf(this, name)) return std::move(queued->first);
    if (detail::preparePrivateDirectory(path_, false) != detail::DirectoryStatus::Ready) {
      return std::nullopt;
    }
    detail::StoredFile file = detail::readStoredFile(path_ / name, detail::kMaxCacheEntryBytes);
    if (file.status == detail::ReadStatus::Refused) {
      log(LogLevel::Warning, "cache entry " + name + " not read: " + file.reason);
    }
    if (file.status != detail::ReadStatus::Ok) return std::nullopt;
    return std::move(file.bytes);
  }

  // A queued entry's number, or the file's device, inode, size and modification and change
  // times (see EntryStamp): one lstat, no read.
  std::optional<std::string> stamp(const std::string& name) override {
    if (!plainName(name)) return std::nullopt;
    if (auto number = palvora::detail::queuedNumberOf(this, name)) {
      return "queued " + std::to_string(*number);
    }
    std::optional<detail::EntryStamp> stamp = detail::regularFileStamp(path_ / name);
    if (!stamp) return std::nullopt;
    std::string text;
    for (const std::uint64_t field :
         {stamp->device, stamp->inode, static_cast<std::uint64_t>(stamp->size),
          static_cast<std::uint64_t>(stamp->modified),
          static_cast<std::uint64_t>(stamp->changed)}) {
      text += std::to_string(field);
      text += ':';
    }
    return text;
  }

  bool write(const std::string& name, const Bytes& bytes) override {
    if (!plainName(name)) return false;
    const std::filesystem::path file = path_ / name;
    return palvora::detail::changeEntryOf(this, name, [&](bool) {
      return detail::writeFileAtomically(file, bytes.data(), bytes.size(),
                                         detail::Durability::Unflushed);
    });
  }

  bool remove(const std::string& name) override {
    if (!plainName(name)) return false;
    const std::filesystem::path file = path_ / name;
    // An entry still queued is removed by dropping it, whether or not an older file is there.
    return palvora::detail::changeEntryOf(this, name, [&](bool dropped) {
      const detail::RemoveStatus removed = detail::removeFile(file);
      return removed == detail::RemoveStatus::Removed ||
             (dropped && removed == detail::RemoveStatus::Missing);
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

std::shared_ptr<PreferencesStore> makeFilePreferencesStore(const std::filesystem::path& file) {
  return std::make_shared<FilePreferencesStore>(file);
}

std::shared_ptr<SecureCredentialStore> makeFileCredentialStore(const std::filesystem::path& file) {
  return std::make_shared<FileCredentialStore>(file);
}

}  // namespace palvora::platform
