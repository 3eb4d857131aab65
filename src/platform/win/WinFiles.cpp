// The file primitives of the file-backed stores on Windows, through the wide-character API (the
// library's UTF-8 names become UTF-16): private directories, atomic replacement by a temporary
// file and MoveFileExW, and reads that never follow a reparse point (a symbolic link or a
// junction) to a file.
//
// Privacy: every directory and file made here gets a protected access list granting only this
// user and the system account (the counterpart of modes 0700 and 0600); files already there
// keep theirs. Directories are followed through reparse points, as directories are followed
// through symbolic links on POSIX systems; files never are.
//
// Ownership: a directory or file owned by another account is refused, as POSIX systems refuse
// one of another user (see ownedByThisUser).
//
// Replacement: a file is replaced by MoveFileExW over it (MOVEFILE_REPLACE_EXISTING), not by
// ReplaceFileW, which would keep the replaced file's identity and access list: each version is a
// new file with its own stamp, as after a rename on POSIX systems.
//
// Length: every path reaches the system through systemPath (the \\?\ form), so a cache or
// preferences place deeper than 260 characters (MAX_PATH) works as a short one does.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinText.h"

namespace palvora::platform::detail {

namespace {

// A handle, closed when the holder goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }
  // Closes now; true when the close succeeded.
  bool close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

bool missingCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string lastErrorText() { return systemErrorText(::GetLastError()); }

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string shown = utf8Text(text);
  ::LocalFree(text);
  return shown;
}

// One of the token's SIDs (TokenUser, TokenOwner), copied out; empty when it cannot be read.
std::vector<unsigned char> tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!::GetTokenInformation(token, which, buffer.data(), size, &size)) return {};
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  if (!sid || !::IsValidSid(sid)) return {};
  const DWORD length = ::GetLengthSid(sid);
  std::vector<unsigned char> copy(length);
  if (!::CopySid(length, copy.data(), sid)) return {};
  return copy;
}

// This process's user and the owner it gives what it creates, read once.
struct ThisAccount {
  std::vector<unsigned char> user;
  std::vector<unsigned char> defaultOwner;
};

const ThisAccount& thisAccount() {
  static const ThisAccount account = [] {
    ThisAccount read;
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      read.user = tokenSid(token, TokenUser);
      read.defaultOwner = tokenSid(token, TokenOwner);
      ::CloseHandle(token);
    }
    return read;
  }();
  return account;
}

PSID sidOf(const std::vector<unsigned char>& bytes) {
  return bytes.empty() ? nullptr : const_cast<unsigned char*>(bytes.data());
}

// Why the object open on `handle` is not this user's, in the words of the POSIX stores; empty
// when it is.
std::optional<std::string> foreignOwner(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "its owner cannot be read: " + systemErrorText(code);
  std::optional<std::string> problem;
  const ThisAccount& account = thisAccount();
  if (!ownedByThisUser(owner, sidOf(account.user), sidOf(account.defaultOwner))) {
    problem = account.user.empty() ? "its owner cannot be checked: this process's account "
                                     "cannot be read"
                                   : "it belongs to another user (" + sidText(owner) + ")";
  }
  ::LocalFree(descriptor);
  return problem;
}

// The protected access list of what the stores make: full control for this user and the system
// account, nothing inherited from above. Null when it cannot be built (the directory's own list
// then applies; one warning says so).
SECURITY_ATTRIBUTES* ownerOnly() {
  static SECURITY_ATTRIBUTES* attributes = []() -> SECURITY_ATTRIBUTES* {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    Handle holder(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    wchar_t* sid = nullptr;
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      return nullptr;
    }
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")(A;OICI;FA;;;SY)";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;  // kept for the life of the process
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return nullptr;
    }
    static SECURITY_ATTRIBUTES made{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    return &made;
  }();
  static const bool warned = [] {
    if (!attributes) {
      log(LogLevel::Warning,
          "cannot build an access list for this user; new files keep their directory's");
    }
    return true;
  }();
  (void)warned;
  return attributes;
}

std::int64_t nanoseconds(const LARGE_INTEGER& time) {
  return static_cast<std::int64_t>(time.QuadPart) * 100;  // FILETIME ticks are 100 ns
}

// What is known of an open file: its kind and its stamp.
struct OpenedFile {
  bool reparsePoint = false;
  bool directory = false;
  bool disk = false;  // a file on a disk (not a device, pipe or console)
  EntryStamp stamp;
};

bool describe(HANDLE handle, OpenedFile& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  file.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  file.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  file.disk = ::GetFileType(handle) == FILE_TYPE_DISK;
  file.stamp.device = info.dwVolumeSerialNumber;
  file.stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  file.stamp.size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  file.stamp.modified = nanoseconds(basic.LastWriteTime);
  file.stamp.changed = nanoseconds(basic.ChangeTime);
  return true;
}

// Opens the file itself, never what a reparse point names; directories open too (to be told
// apart). Nothing is locked against readers, writers or a rename over it.
HANDLE openUnfollowed(const std::filesystem::path& file, DWORD access) {
  return ::CreateFileW(
      systemPath(file).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Replaces `to` by `from`; a file briefly held open elsewhere without sharing its deletion
// (a scanner, an indexer) is waited for a little.
bool moveOver(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | flags)) {
      return true;
    }
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 9) {
      ::SetLastError(code);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
  }
}

bool createPrivateDirectory(const std::filesystem::path& directory) {
  return ::CreateDirectoryW(systemPath(directory).c_str(), ownerOnly()) ||
         ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// Opens a directory to examine it, followed through a reparse point: the directory is what
// it names.
HANDLE openDirectory(const std::filesystem::path& directory) {
  return ::CreateFileW(systemPath(directory).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool ownedByThisUser(PSID owner, PSID user, PSID defaultOwner) {
  // A volume that keeps no owners (FAT) names none: nothing there is anyone's.
  if (!owner) return true;
  if (!::IsValidSid(owner)) return false;
  // The process's default owner is the user, or a group the token may make owner (the
  // administrators of an elevated process): what this process creates belongs to it.
  for (PSID ours : {user, defaultOwner}) {
    if (ours && ::IsValidSid(ours) && ::EqualSid(owner, ours)) return true;
  }
  return false;
}

DirectoryStatus preparePrivateDirectory(const std::filesystem::path& directory, bool create) {
  const std::string shown = pathText(directory);
  Handle handle(openDirectory(directory));
  if (!handle.valid() && missingCode(::GetLastError())) {
    if (!create) return DirectoryStatus::Missing;
    // Every directory made here is private: the ones above ours hold our files too.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path above = directory.parent_path();
         !above.empty() && above != above.parent_path(); above = above.parent_path()) {
      if (::GetFileAttributesW(systemPath(above).c_str()) != INVALID_FILE_ATTRIBUTES) break;
      missing.push_back(above);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!createPrivateDirectory(*it)) break;
    }
    if (!createPrivateDirectory(directory)) {
      log(LogLevel::Warning, "cannot create the directory " + shown + ": " + lastErrorText());
      return DirectoryStatus::Refused;
    }
    handle.reset(openDirectory(directory));
  }
  if (!handle.valid()) {
    log(LogLevel::Warning, "cannot open the directory " + shown + ": " + lastErrorText());
    return DirectoryStatus::Refused;
  }
  OpenedFile opened;
  if (!describe(handle.get(), opened)) {
    log(LogLevel::Warning, "cannot examine the directory " + shown + ": " + lastErrorText());
    return DirectoryStatus::Refused;
  }
  if (!opened.directory) {
    log(LogLevel::Warning, "refusing the directory " + shown + ": it is not a directory");
    return DirectoryStatus::Refused;
  }
  if (std::optional<std::string> foreign = foreignOwner(handle.get())) {
    log(LogLevel::Warning, "refusing the directory " + shown + ": " + *foreign);
    return DirectoryStatus::Refused;
  }
  return DirectoryStatus::Ready;
}

bool writeFileAtomically(const std::filesystem::path& file, const void* data, std::size_t size,
                         Durability durability, std::uint64_t* inode) {
  const std::filesystem::path directory = file.parent_path();
  if (preparePrivateDirectory(directory, true) != DirectoryStatus::Ready) return false;
  // A fresh name beside the file, never an existing file (nor what a link there names).
  std::filesystem::path temporary;
  Handle handle;
  for (int attempt = 0; attempt < 16 && !handle.valid(); ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random32()));
    temporary = directory / (L"." + file.filename().native() + wideText(suffix));
    handle.reset(::CreateFileW(systemPath(temporary).c_str(), GENERIC_WRITE, 0, ownerOnly(),
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!handle.valid()) return false;
  bool ok = true;
  const char* at = static_cast<const char*>(data);
  while (ok && size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    ok = ::WriteFile(handle.get(), at, chunk, &written, nullptr) && written > 0;
    at += written;
    size -= written;
  }
  if (ok && durability == Durability::Flushed) ok = ::FlushFileBuffers(handle.get()) != 0;
  if (ok && inode) {
    OpenedFile opened;
    ok = describe(handle.get(), opened);
    *inode = opened.stamp.inode;
  }
  ok = handle.close() && ok;
  // Write-through makes the rename itself reach the disk before this returns.
  if (ok) {
    ok = moveOver(temporary, file, durability == Durability::Flushed ? MOVEFILE_WRITE_THROUGH : 0);
  }
  if (!ok) {
    ::DeleteFileW(systemPath(temporary).c_str());
    return false;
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
  Handle handle(openUnfollowed(file, GENERIC_READ));
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    if (missingCode(code)) return result;  // Missing
    return refuse("it cannot be opened: " + systemErrorText(code));
  }
  OpenedFile opened;
  if (!describe(handle.get(), opened)) return refuse("it cannot be examined: " + lastErrorText());
  if (opened.reparsePoint) return refuse("it is a symbolic link or junction (a reparse point)");
  if (opened.directory || !opened.disk) return refuse("it is not a regular file");
  if (std::optional<std::string> foreign = foreignOwner(handle.get())) return refuse(*foreign);
  result.stamp = opened.stamp;
  const std::string tooLarge = "it is larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<std::uint64_t>(opened.stamp.size) > maxBytes) return refuse(tooLarge);
  result.bytes.reserve(static_cast<std::size_t>(opened.stamp.size));
  std::uint8_t buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) {
      return refuse("it cannot be read: " + lastErrorText());
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds for what is read, not what was listed.
    if (result.bytes.size() + n > maxBytes) return refuse(tooLarge);
    result.bytes.insert(result.bytes.end(), buffer, buffer + n);
  }
  result.status = ReadStatus::Ok;
  return result;
}

bool unsafeInFileName(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr;
}

std::optional<EntryStamp> regularFileStamp(const std::filesystem::path& file) {
  Handle handle(openUnfollowed(file, FILE_READ_ATTRIBUTES));
  OpenedFile opened;
  if (!handle.valid() || !describe(handle.get(), opened)) return std::nullopt;
  if (opened.reparsePoint || opened.directory || !opened.disk) return std::nullopt;
  return opened.stamp;
}

bool entryExists(const std::filesystem::path& path) {
  // The attributes of a reparse point are its own: nothing is followed.
  return ::GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::vector<std::string>> listDirectory(const std::filesystem::path& directory) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = systemPath(directory) + L"\\*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty directory still lists "." and ".."; no file at all means none could be read.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf8Text(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

RemoveStatus removeFile(const std::filesystem::path& file) {
  if (::DeleteFileW(systemPath(file).c_str())) return RemoveStatus::Removed;
  return missingCode(::GetLastError()) ? RemoveStatus::Missing : RemoveStatus::Failed;
}

bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string& reason) {
  if (moveOver(from, to, 0)) return true;
  reason = lastErrorText();
  return false;
}

std::uint64_t processId() { return ::GetCurrentProcessId(); }

}  // namespace palvora::platform::detail
