/*
 * Percent-encodes text one byte at a time: stays copies or rejects each byte for the chosen place,
 * and appendEscaped adds a rejected one as % and two hexadecimal digits.
 */
#include "core/UrlEscape.h"

#include <cstring>

namespace palvora::detail {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '\'';
}

bool stays(unsigned char c, KeptCharacters kept) {
  if (isUnreserved(c)) return true;
  // Rejected before the switch, so strchr is never asked for a zero byte, which it would find at
  // the end of its list.
  if (c <= 0x20 || c >= 0x7F) return false;  // controls, blank, DEL, non-ASCII
  switch (kept) {
    case KeptCharacters::ParameterValue:
      return false;
    case KeptCharacters::PathValue:
      return std::strchr("&#%+=?\"<>[\\]^`{|}", c) == nullptr;
    case KeptCharacters::UrlText:
      return std::strchr("\"<>\\^`{|}", c) == nullptr;
  }
  return false;
}

}  // namespace

void appendEscaped(std::string& out, const std::string& value, KeptCharacters kept) {
  static const char* const kHex = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (stays(c, kept)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first: 0xE9 gives E, then 9, so %E9.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string escaped(const std::string& value, KeptCharacters kept) {
  std::string out;
  out.reserve(value.size() + value.size() / 2);
  appendEscaped(out, value, kept);
  return out;
}

}  // namespace palvora::detail
