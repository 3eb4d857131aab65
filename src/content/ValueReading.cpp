#include "content/ValueReading.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/CRuntime.h"

namespace palvora::detail {

namespace {

// Held in 64 bits so that kMax32 + 1 and comparisons with wider values cannot overflow.
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Tests a fixed ASCII set, so the locale has no effect and a negative char is fine, unlike with
// std::isspace.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::int32_t clamp32(std::int64_t value) {
  if (value < kMin32) return static_cast<std::int32_t>(kMin32);
  if (value > kMax32) return static_cast<std::int32_t>(kMax32);
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::int32_t leadingInt32(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Growth stops above 2147483648, so the largest value reached is 21474836489, far inside 64
  // bits. "-2147483649" is read in full and then clamped to -2147483648.
  std::int64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Past the 32-bit range the exact value no longer matters: stop growing.
    if (magnitude <= kMax32 + 1) magnitude = magnitude * 10 + (text[i] - '0');
  }
  return clamp32(negative ? -magnitude : magnitude);
}

double leadingDouble(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Only plain decimal forms count: no hexadecimal, infinity or NaN spellings.
  const std::size_t start = i;
  std::size_t integerDigits = 0;
  std::size_t leadingZeros = 0;
  bool seenNonZero = false;
  for (; i < text.size() && isDigit(text[i]); ++i, ++integerDigits) {
    if (text[i] != '0') seenNonZero = true;
    if (!seenNonZero) ++leadingZeros;
  }
  std::size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1;
    while (j < text.size() && isDigit(text[j])) ++j;
    fractionDigits = j - i - 1;
    // A lone dot stays unread, while "5." and ".5" both count as numbers.
    if (integerDigits + fractionDigits > 0) i = j;
  }
  if (integerDigits + fractionDigits == 0) return 0.0;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Looks ahead with j and moves i only once a digit is found, so "2e+" reads as 2.
    std::size_t j = i + 1;
    bool negativeExponent = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
    if (j < text.size() && isDigit(text[j])) {
      for (; j < text.size() && isDigit(text[j]); ++j) {
        // The cap keeps a long exponent from overflowing: it can reach 999999 at most, already far
        // beyond a double's range.
        if (exponent < 100000) exponent = exponent * 10 + (text[j] - '0');
      }
      if (negativeExponent) exponent = -exponent;
      i = j;
    }
  }
  double value = 0.0;
  const char* first = text.data() + start;
  const char* last = text.data() + i;
  // from_chars ignores the locale but rejects a leading plus, which is why the range starts after
  // the sign.
  auto result = std::from_chars(first, last, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude of the number.
    const std::int64_t magnitude = static_cast<std::int64_t>(integerDigits) -
                                   static_cast<std::int64_t>(leadingZeros) + exponent;
    // For "1e400" the magnitude is 1 - 0 + 400 = 401, giving infinity; for "1e-400" it is -399,
    // giving 0.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

std::int32_t numberToInt32(const nlohmann::json& number) {
  if (number.is_boolean()) return number.get<bool>() ? 1 : 0;
  // Must precede the signed test, which is also true for unsigned values: a huge one read as int64
  // would turn negative and clamp to the wrong end.
  if (number.is_number_unsigned()) {
    const std::uint64_t value = number.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(kMax32) ? static_cast<std::int32_t>(kMax32)
                                                      : static_cast<std::int32_t>(value);
  }
  if (number.is_number_integer()) return clamp32(number.get<std::int64_t>());
  if (number.is_number_float()) {
    const double value = std::trunc(number.get<double>());
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(kMin32)) return static_cast<std::int32_t>(kMin32);
    if (value >= static_cast<double>(kMax32)) return static_cast<std::int32_t>(kMax32);
    return static_cast<std::int32_t>(value);
  }
  return 0;
}

std::string readableJson(const nlohmann::json& value) {
  // The replacing error handler never throws on invalid UTF-8; binary is written as an
  // object of its bytes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utcTimestampText(std::chrono::system_clock::time_point time) {
  // Whole seconds, rounded towards the past so that a fraction never moves to the next second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  if (!platform::detail::utcCalendarTime(t, parts)) return "1970-01-01 00:00:00 +0000";
  char buffer[64];
  const std::size_t length =
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return std::string(buffer, length);
}

}  // namespace palvora::detail
