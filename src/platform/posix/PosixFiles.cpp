// The file primitives of the file-backed stores on POSIX systems: private directories (mode
// 0700, owned by this user), atomic replacement through mkstemp and rename, and reads that
// never follow a symbolic link nor block on a FIFO.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

EntryStamp stampOf(const struct stat& st) {
  EntryStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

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

bool unsafeInFileName(char c) { return c == '/' || c == '\0'; }

std::optional<EntryStamp> regularFileStamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stampOf(st);
}

bool entryExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::vector<std::string>> listDirectory(const std::filesystem::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

RemoveStatus removeFile(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return RemoveStatus::Removed;
  return errno == ENOENT ? RemoveStatus::Missing : RemoveStatus::Failed;
}

bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string& reason) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = errnoText(errno);
  return false;
}

std::uint64_t processId() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace detail

}  // namespace palvora::platform
