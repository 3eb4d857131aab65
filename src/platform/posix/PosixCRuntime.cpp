// The C runtime's thread-safe and locale-free forms on POSIX systems.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <locale.h>
#include <stdlib.h>

#include "platform/CRuntime.h"

namespace palvora::platform::detail {

bool utcCalendarTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

double parseDoubleInCLocale(const char* text) {
  static const locale_t plain = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return plain ? ::strtod_l(text, nullptr, plain) : HUGE_VAL;
}

}  // namespace palvora::platform::detail
