// The defaults on Windows: WinHTTP for HTTP, %LOCALAPPDATA%\<app> for the cache and
// %APPDATA%\<app> for the configuration (preferences and the credentials file), and the
// executable's name without its extension.
#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <string>

#include "palvora/PalvoraPlatform.h"
#include "platform/PlatformDefaults.h"
#include "platform/win/WinText.h"

namespace palvora::platform {

namespace {

// The variable's directory when it holds an absolute path, else the known folder's (the
// variables come first, as XDG_CACHE_HOME and XDG_CONFIG_HOME do on POSIX systems).
std::filesystem::path userDirectory(const wchar_t* variable, REFKNOWNFOLDERID folder) {
  std::filesystem::path root;
  // Any length: the file layer takes paths longer than MAX_PATH.
  std::wstring value(MAX_PATH, L'\0');
  DWORD length = ::GetEnvironmentVariableW(variable, value.data(), MAX_PATH);
  if (length >= MAX_PATH) {
    value.resize(length);
    length = ::GetEnvironmentVariableW(variable, value.data(), length);
  }
  value.resize(length < value.size() ? length : 0);
  if (!value.empty() && std::filesystem::path(value).is_absolute()) {
    root = value;
  } else {
    wchar_t* known = nullptr;
    if (::SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) root = known;
    ::CoTaskMemFree(known);
  }
  if (root.empty()) {
    // No profile at all (a service account without one): the temporary directory serves.
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
  }
  return root / std::filesystem::u8path(applicationName());
}

}  // namespace

std::shared_ptr<HttpTransport> detail::makeDefaultTransport() { return makeWinHttpTransport(); }

std::string detail::executableName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "palvora-app";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return "palvora-app";
    path.resize(path.size() * 2);
  }
  const std::wstring stem = std::filesystem::path(path).stem().native();
  if (stem.empty()) return "palvora-app";
  return detail::utf8Text(stem);
}

std::filesystem::path defaultCacheDirectoryPath() {
  return userDirectory(L"LOCALAPPDATA", FOLDERID_LocalAppData);
}

std::filesystem::path defaultConfigDirectoryPath() {
  return userDirectory(L"APPDATA", FOLDERID_RoamingAppData);
}

}  // namespace palvora::platform
