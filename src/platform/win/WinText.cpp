// UTF-8 and UTF-16 at the Windows API's edge, long paths, and the system's words for an error
// code.
#include "platform/win/WinText.h"

#include <cwchar>
#include <limits>

namespace palvora::platform::detail {

std::wstring wideText(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8Text(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

namespace {

bool startsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

bool prefixedOrDevice(const std::wstring& path) {
  return startsWith(path, L"\\\\?\\") || startsWith(path, L"\\\\.\\") ||
         startsWith(path, L"\\??\\");
}

}  // namespace

std::wstring systemPath(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || prefixedOrDevice(given)) return given;
  // GetFullPathNameW takes a path of any length when it has no prefix (a prefixed one it would
  // leave as it is): it does what the system does to an unprefixed path before opening it.
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (int attempt = 0;; ++attempt) {
    const DWORD length =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || attempt == 2) return given;
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size it needs, its terminator included
  }
  if (prefixedOrDevice(full)) return full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message(buffer ? buffer : L"", length);
  if (buffer) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string text = message.empty() ? "system error" : utf8Text(message);
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace palvora::platform::detail
