/*
 * Writes the small pieces from which query conditions are assembled: quoted texts, lists, literal
 * patterns and numbers. The quoting functions share one escaping loop and the number functions
 * share one std::to_chars call, which ignores the locale, so the decimal sign is always a point.
 */
#include "query/ConditionText.h"

#include <array>
#include <charconv>
#include <cstring>

namespace palvora::detail {

namespace {

std::string quoted(const std::string& text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    // Only the quote in use is escaped: O'Brien becomes 'O\'Brien' in single quotes but "O'Brien"
    // in double quotes.
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

std::string charsOf(double number, std::chars_format format, int precision) {
  // Large enough for the longest fixed form of a double (309 digits, sign, point, decimals).
  std::array<char, 400> buffer{};
  std::to_chars_result result =
      precision < 0
          ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), number)
          : std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, format, precision);
  if (result.ec != std::errc()) return "0";
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string singleQuoted(const std::string& text) { return quoted(text, '\''); }

std::string doubleQuoted(const std::string& text) { return quoted(text, '"'); }

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += doubleQuoted(items[i]);
  }
  out += ']';
  return out;
}

std::string regexLiteral(const std::string& text) {
  static const char* const kMeta = "\\^$.|?*+()[]{}";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // std::strchr also matches the terminating zero of kMeta, so without the first test a zero
    // byte in the text would gain a backslash.
    if (c != '\0' && std::strchr(kMeta, c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::string numberText(double number) { return charsOf(number, std::chars_format::general, -1); }

std::string fixed6(double number) { return charsOf(number, std::chars_format::fixed, 6); }

}  // namespace palvora::detail
