#include "core/UrlEscape.h"

#include <cstring>

namespace palvora::detail {

namespace {

bool staysAsIs(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;  // controls, space, DEL, non-ASCII
  return std::strchr("&#%+=?\"<>[\\]^`{|}", c) == nullptr;
}

}  // namespace

std::string escapeQueryValueKeepingPath(const std::string& value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (staysAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace palvora::detail
