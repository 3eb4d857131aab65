// File-backed defaults: the cache directory, the preferences store and the credential store.
// Every file is replaced atomically: written to a temporary file in the same directory,
// flushed, then renamed over the old one, so a reader (or a crash) sees old or new, never part.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"

namespace palvora::platform {

namespace detail {

bool ensurePrivateDirectory(const std::filesystem::path& directory) {
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) return true;
  if (!directory.parent_path().empty() && directory.parent_path() != directory) {
    std::filesystem::create_directories(directory.parent_path(), ec);
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(directory, ec);
}

bool writeFileAtomically(const std::filesystem::path& file, const void* data, std::size_t size) {
  if (!ensurePrivateDirectory(file.parent_path())) return false;
  std::string pattern =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());  // created 0600
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(pattern.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(pattern.c_str());
  return ok;
}

std::optional<Bytes> readWholeFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace detail

namespace {

// Entry names come from the library (digests), but a name must never climb out of the
// directory whoever calls.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class FileCacheDirectory : public CacheDirectory {
 public:
  explicit FileCacheDirectory(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::vector<std::string>> list() override {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  std::optional<Bytes> read(const std::string& name) override {
    if (!plainName(name)) return std::nullopt;
    return detail::readWholeFile(path_ / name);
  }

  bool write(const std::string& name, const Bytes& bytes) override {
    if (!plainName(name)) return false;
    return detail::writeFileAtomically(path_ / name, bytes.data(), bytes.size());
  }

  bool remove(const std::string& name) override {
    if (!plainName(name)) return false;
    return ::unlink((path_ / name).c_str()) == 0;
  }

 private:
  std::filesystem::path path_;
};

// A JSON object kept in memory and in one file. Loaded on first use; `persist` says whether
// every change is written at once (credentials) or only on flush (preferences).
class JsonFileStore {
 public:
  explicit JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<nlohmann::json> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    load();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
  }

  void set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    load();
    values_[key] = value;
  }

  void remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    load();
    values_.erase(key);
  }

  bool flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    load();
    std::string text;
    try {
      text = values_.dump(2);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    return detail::writeFileAtomically(file_, text.data(), text.size());
  }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    std::optional<Bytes> bytes = detail::readWholeFile(file_);
    if (!bytes) return;
    nlohmann::json parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_object()) values_ = std::move(parsed);
  }

  std::mutex mutex_;
  std::filesystem::path file_;
  bool loaded_ = false;
  nlohmann::json values_ = nlohmann::json::object();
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
    std::lock_guard<std::mutex> lock(mutex_);
    store_.set(name, value);
    return store_.flush();
  }

  std::optional<std::string> read(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<nlohmann::json> value = store_.get(name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }

  bool remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_.get(name)) return true;
    store_.remove(name);
    return store_.flush();
  }

 private:
  std::mutex mutex_;  // makes each change and its write one step
  JsonFileStore store_;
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
