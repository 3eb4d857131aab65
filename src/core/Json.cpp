#include "core/Json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/CRuntime.h"

namespace palvora::detail {

namespace {

// A reader of JSON text over contiguous bytes that builds nlohmann values in place. It reads
// what nlohmann's own parser reads, value for value: the same kinds of numbers (a positive
// integer is unsigned, a negative one signed, one too large for either a double, a double
// that overflows refused), the last of duplicate keys, texts checked as UTF-8, an optional
// byte-order mark. It refuses the first container nested deeper than kMaxJsonDepth, keeps
// the open containers in a vector (so no input makes it recurse), and copies each text in
// runs rather than a byte at a time, which is where nlohmann's parser spends its time.
class Reader {
 public:
  Reader(const char* begin, const char* end, ElementSink* sink)
      : p_(begin), end_(end), sink_(sink) {}

  bool read(Json& root) {
    if (sink_) sink_->begin();
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    Json* slot = &root;
    for (;;) {
      // One value into *slot; an opened container with members goes on the stack.
      skipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        ++p_;
        if (++depth_ > kMaxJsonDepth) return false;
        *slot = object ? Json(Json::value_t::object) : Json(Json::value_t::array);
        skipBlanks();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          --depth_;
        } else {
          open_.push_back(slot);
          slot = nextSlot(*slot);
          if (!slot) return false;
          continue;
        }
      } else if (!readScalar(*slot)) {
        return false;
      }
      // The value is complete: close what ends here, then find the next slot.
      for (;;) {
        skipBlanks();
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        Json& container = *open_.back();
        // The value just completed is the last element of the sink's array: handed over now.
        if (&container == sunk_ && open_.size() == 2 && container.is_array()) {
          Json::array_t& elements = container.get_ref<Json::array_t&>();
          sink_->take(std::move(elements.back()));
          elements.pop_back();
        }
        const bool object = container.is_object();
        if (*p_ == ',') {
          ++p_;
          slot = nextSlot(container);
          if (!slot) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        --depth_;
        open_.pop_back();
      }
    }
  }

 private:
  // Skips blanks up to the next token. A NUL byte where a token would start ends the text,
  // as it does for nlohmann's parser.
  void skipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    if (p_ != end_ && *p_ == '\0') end_ = p_;
  }

  // The place of the next value in an open container: a new element of an array, or the
  // member named by the key read here; nullptr when no key can be read.
  Json* nextSlot(Json& container) {
    if (container.is_array()) return &container.get_ref<Json::array_t&>().emplace_back();
    return memberSlot(container);
  }

  // Reads `"key" :` and gives the member's place in `object` (the one already there for a
  // duplicate key, so the last value wins); nullptr when the text is not a key.
  Json* memberSlot(Json& object) {
    skipBlanks();
    if (p_ == end_ || *p_ != '"' || !readText(key_)) return nullptr;
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    Json* slot = &object.get_ref<Json::object_t&>().try_emplace(key_).first->second;
    // The sink's member of the root object (the only container open): its elements go to it.
    if (sink_ && open_.size() == 1 && key_ == sink_->member()) {
      sink_->begin();
      sunk_ = slot;
    }
    return slot;
  }

  bool readScalar(Json& slot) {
    switch (*p_) {
      case '"':
        slot = Json(Json::value_t::string);
        return readText(slot.get_ref<std::string&>());
      case 't':
        slot = true;
        return word("true");
      case 'f':
        slot = false;
        return word("false");
      case 'n':
        slot = nullptr;
        return word("null");
      default:
        return readNumber(slot);
    }
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() ||
        std::string_view(p_, text.size()) != text) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void skipDigits() {
    while (p_ != end_ && digit(*p_)) ++p_;
  }

  bool readNumber(Json& slot) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_++ != '0') skipDigits();
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      skipDigits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      skipDigits();
    }
    if (integral) {
      // An integer that fits its kind stays an integer; a larger one becomes a double.
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(start, p_, value).ec == std::errc()) {
          slot = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(start, p_, value).ec == std::errc()) {
          slot = value;
          return true;
        }
      }
    }
    double value = 0;
    const std::from_chars_result result = std::from_chars(start, p_, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too small to hold goes to the nearest value (zero or the smallest subnormal), as
      // strtod decides it; too large is refused below.
      const std::string token(start, p_);
      value = platform::detail::parseDoubleInCLocale(token.c_str());
    } else if (result.ec != std::errc()) {
      return false;
    }
    if (!std::isfinite(value)) return false;
    slot = value;
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  long readHex4() {
    if (end_ - p_ < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(*p_++);
      if (d < 0) return -1;
      value = value * 16 + d;
    }
    return value;
  }

  static void appendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The escape after a backslash (p_ is past it), appended to `out`.
  bool readEscape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    long code = readHex4();
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const long low = readHex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, static_cast<unsigned long>(code));
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (its lead byte is 0x80 or above), or
  // 0 when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
  std::size_t utf8Sequence() const {
    const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const std::ptrdiff_t left = end_ - p_;
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (left < static_cast<std::ptrdiff_t>(length)) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(static_cast<std::ptrdiff_t>(i)) < 0x80 ||
          byte(static_cast<std::ptrdiff_t>(i)) > 0xBF) {
        return 0;
      }
    }
    return length;
  }

  // The text at p_ (its opening quote) into `out`.
  bool readText(std::string& out) {
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // a control character must be escaped
      if (c == '\\') {
        ++p_;
        if (!readEscape(out)) return false;
        continue;
      }
      const std::size_t length = utf8Sequence();
      if (length == 0) return false;
      out.append(p_, length);
      p_ += length;
    }
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::vector<Json*> open_;
  std::string key_;
  ElementSink* sink_ = nullptr;
  Json* sunk_ = nullptr;  // the root object's member whose elements go to sink_
};

std::optional<Json> parseBounded(const char* begin, const char* end, ElementSink* sink = nullptr) {
  Json value;
  if (!Reader(begin, end, sink).read(value)) return std::nullopt;
  return std::optional<Json>(std::move(value));
}

}  // namespace

std::optional<Json> parseJson(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return parseJson(bytes->data(), bytes->size());
}

std::optional<Json> parseJson(const std::vector<std::uint8_t>& bytes) {
  return parseJson(bytes.data(), bytes.size());
}

std::optional<Json> parseJson(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  return parseBounded(begin, begin + size);
}

std::optional<Json> parseJson(const std::uint8_t* data, std::size_t size, ElementSink* sink) {
  const char* begin = reinterpret_cast<const char*>(data);
  return parseBounded(begin, begin + size, sink);
}

std::optional<Json> parseJson(const std::string& text) {
  return parseBounded(text.data(), text.data() + text.size());
}

bool holdsBinary(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holdsBinary(item)) return true;
    }
  }
  return false;
}

bool holdsNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holdsNonFinite(item)) return true;
    }
  }
  return false;
}

std::optional<std::string> compactJson(const Json& value) {
  // JSON text has no form for bytes (the writer would invent an object for them) nor for
  // NaN and infinities (it would write null: a value silently changed).
  if (holdsBinary(value) || holdsNonFinite(value)) return std::nullopt;
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string textOf(const Json* value) {
  if (!value || value->is_null()) return "(null)";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer() || value->is_number_unsigned()) return value->dump();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<long long>(d));
    }
    std::ostringstream out;
    out << d;
    return out.str();
  }
  return compactJson(*value).value_or("(null)");
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* member(const Json* object, const char* key) {
  return object ? member(*object, key) : nullptr;
}

Json* member(Json& object, const char* key) {
  return const_cast<Json*>(member(static_cast<const Json&>(object), key));
}

bool boolOf(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  return false;
}

std::optional<std::int64_t> integerOf(const Json* value) {
  if (!value) return std::nullopt;
  // Unsigned first: the reader keeps a value above the signed range as unsigned, and
  // is_number_integer() is true for it as well.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size() || text.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

std::optional<std::string> textMember(const Json* object, const char* key, NumbersAsText numbers) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (numbers == NumbersAsText::Yes && value->is_number()) return textOf(value);
  return std::nullopt;
}

}  // namespace palvora::detail
