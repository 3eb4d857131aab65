/*
 * Supplies the text, time and validation helpers that the rest of the emulator builds on. They
 * keep no state between calls, so they can run on several threads at once. Malformed input is
 * reported through the return value, as false, nullopt or text left as it was, while a failure of
 * the cryptographic library throws. The JSON and Unicode helpers are layered: the public functions
 * add their own conditions or options to one shared reader or mapper.
 */
#include "base/Util.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "base/Protocol.h"

namespace palvora::emulator {

namespace {

std::string toHex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool segmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // RAND_bytes returns 1 only on success. Any other result must not be used, as the buffer would
  // still hold its zeros and give a predictable key.
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("the system random generator failed");
  }
  return toHex(buffer.data(), buffer.size());
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return toHex(digest, length);
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatDate(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // seconds is 0 and millis -1; the correction makes them -1 and 999, which prints as 23:59:59.999
  // on the last day of 1969.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[96];  // room for any int fields, so nothing is ever cut
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: in "a%4" the escape is incomplete and the '%' is
    // copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own ++i passes the '%'.
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Running while start equals the size still ends, since the last piece sets start to size + 1.
  // The empty pieces of "a=1&&b=2&" are skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string key = piece.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
      // Decoding comes after the split, so an escaped '&' or '=' stays part of its key or value:
      // "a=1%262" gives the one pair a and "1&2". Only the first '=' separates, and a key without
      // one gets an empty value.
      if (!key.empty()) pairs.emplace_back(percentDecode(key, true), percentDecode(value, true));
    }
    start = end + 1;
  }
  return pairs;
}

std::string endpointPath(const char* url) {
  std::string text = url;
  if (!text.empty() && text.back() == '?') text.pop_back();
  return text;
}

bool isLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // The address arrives in network byte order; after ntohl the top byte is the first number of
    // the dotted form.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address carries its IPv4 bytes in positions 12 to 15, so byte 12 is the first
    // number.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool isValidSegment(const std::string& segment) {
  if (segment.empty() || segment.size() > 128 || segment == "." || segment == "..") return false;
  for (char c : segment) {
    if (!segmentChar(c)) return false;
  }
  return true;
}

bool isValidPath(const std::string& path) {
  if (path.size() < 2 || path.size() > 1024 || path[0] != '/') return false;
  std::size_t start = 1;
  // The bound includes path.size() so that a trailing slash is seen: "/a/" ends with an empty
  // segment, which isValidSegment refuses.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (!isValidSegment(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

std::optional<nlohmann::json> readJson(std::string_view text, std::string* error, int maxDepth) {
  auto fail = [error](std::string why) -> std::optional<nlohmann::json> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // Follows only strings and brackets, enough to measure depth without recursion. "[[1]]" reaches
  // 2, and brackets inside a string do not count. Unbalanced text may pass here and is then
  // refused by the parser.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) {
        return fail("nested deeper than " + std::to_string(maxDepth) + " levels");
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // With exceptions switched off, a syntax error comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail("not JSON");
  return value;
}

std::optional<nlohmann::json> parseJsonObject(const std::string& text, int maxDepth) {
  std::optional<nlohmann::json> value = readJson(text, nullptr, maxDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string excerpt(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // Leaves room for the three dots: a limit of 200 keeps at most 197 bytes of the text.
  std::size_t cut = maxBytes > 3 ? maxBytes - 3 : 0;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

namespace {

// utf8proc_map allocates the result with malloc, so it is copied and then released with free. A
// negative length is an error code, for instance for invalid UTF-8.
std::optional<std::string> mapped(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  std::free(out);
  return result;
}

}  // namespace

std::optional<std::string> normalizedNfc(std::string_view text) { return mapped(text, 0); }

std::optional<std::string> foldedForComparison(std::string_view text) {
  // Folding can leave text that is no longer composed: compose again after it.
  std::optional<std::string> folded = mapped(text, UTF8PROC_CASEFOLD);
  if (!folded) return std::nullopt;
  return mapped(*folded, 0);
}

bool isPlausibleEmail(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  std::size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // Blanks beyond ASCII (no-break and other Unicode spaces, line and paragraph separators).
  for (std::size_t i = 0; i < address.size();) {
    utf8proc_int32_t code = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(address.data() + i),
                         static_cast<utf8proc_ssize_t>(address.size() - i), &code);
    // Zero or less means no valid character was read, so invalid UTF-8 is refused too, and the
    // loop is sure to advance.
    if (n <= 0) return false;
    utf8proc_category_t category = utf8proc_category(code);
    if (category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
        category == UTF8PROC_CATEGORY_ZP || category == UTF8PROC_CATEGORY_CC ||
        category == UTF8PROC_CATEGORY_CF) {
      return false;
    }
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string jsonText(const nlohmann::json& value) {
  // An indent of -1 puts everything on one line, which the request log relies on for its one entry
  // per line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace palvora::emulator
