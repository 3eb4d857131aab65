// Text at the Windows API's edge: the library's strings are UTF-8, the system's wide strings
// are UTF-16; and the system's own words for an error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace palvora::platform::detail {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring wideText(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8Text(std::wstring_view text);
// The system's message for `code` (GetLastError()), with the number, e.g.
// "Access is denied (error 5)".
std::string systemErrorText(DWORD code);

}  // namespace palvora::platform::detail
