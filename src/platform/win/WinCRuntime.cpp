// The C runtime's thread-safe and locale-free forms on Windows.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <locale.h>
#include <stdlib.h>

#include "platform/CRuntime.h"

namespace palvora::platform::detail {

// The runtime's gmtime_s refuses times before 1970, so the calendar is worked out here (the
// proleptic Gregorian calendar, from days since 1970-01-01).
bool utcCalendarTime(std::time_t t, std::tm& out) {
  const std::int64_t seconds = static_cast<std::int64_t>(t);
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  if (days < -(std::int64_t{1} << 40) || days > (std::int64_t{1} << 40)) return false;
  out = std::tm{};
  out.tm_hour = static_cast<int>(rest / 3600);
  out.tm_min = static_cast<int>(rest % 3600 / 60);
  out.tm_sec = static_cast<int>(rest % 60);
  out.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days to year, month and day, in eras of 400 years starting on March 1st.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  out.tm_year = static_cast<int>(year - 1900);
  out.tm_mon = month - 1;
  out.tm_mday = day;
  static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  out.tm_yday = kDaysBefore[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
  return true;
}

double parseDoubleInCLocale(const char* text) {
  static const _locale_t plain = ::_create_locale(LC_ALL, "C");
  return plain ? ::_strtod_l(text, nullptr, plain) : HUGE_VAL;
}

}  // namespace palvora::platform::detail
