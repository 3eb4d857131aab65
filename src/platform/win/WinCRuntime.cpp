// The C runtime's thread-safe and locale-free forms on Windows.
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <locale.h>
#include <stdlib.h>

#include "platform/CRuntime.h"

namespace palvora::platform::detail {

bool utcCalendarTime(std::time_t t, std::tm& out) { return ::gmtime_s(&out, &t) == 0; }

double parseDoubleInCLocale(const char* text) {
  static const _locale_t plain = ::_create_locale(LC_ALL, "C");
  return plain ? ::_strtod_l(text, nullptr, plain) : HUGE_VAL;
}

}  // namespace palvora::platform::detail
