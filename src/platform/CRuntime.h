// The few C runtime calls whose thread-safe or locale-free forms differ between platforms,
// with one definition per platform (posix/PosixCRuntime.cpp, win/WinCRuntime.cpp).
#pragma once

#include <ctime>

namespace palvora::platform::detail {

// `t` as UTC calendar time (thread-safe); false when it cannot be represented.
bool utcCalendarTime(std::time_t t, std::tm& out);

// strtod as in the "C" locale, whatever the process's locale: the value of the whole of `text`
// (HUGE_VAL when the locale cannot be made).
double parseDoubleInCLocale(const char* text);

}  // namespace palvora::platform::detail
