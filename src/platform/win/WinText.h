// Text at the Windows API's edge: the library's strings are UTF-8, the system's wide strings
// are UTF-16; paths as the wide-character file API takes them at any length; and the system's
// own words for an error code.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace palvora::platform::detail {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring wideText(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8Text(std::wstring_view text);
// `path` as the wide-character file API takes it at any length: made absolute and normalized as
// the system itself would (against the current directory; a slash becomes a backslash, "." and
// ".." go), then given the prefix \\?\ (\\?\UNC\ for a share), which lifts the limit of 260
// characters (MAX_PATH) on unprefixed paths. A path already prefixed or naming a device (\\.\)
// is left as it is; so is one the system cannot make absolute (its call then fails).
std::wstring systemPath(const std::filesystem::path& path);
// The system's message for `code` (GetLastError()), with the number, e.g.
// "Access is denied (error 5)".
std::string systemErrorText(DWORD code);

}  // namespace palvora::platform::detail
