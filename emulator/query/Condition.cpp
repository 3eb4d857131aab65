#include "query/Condition.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

#include "base/RequestWork.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;
using Kind = ConditionValue::Kind;

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 64;
// Memory bound for one compiled pattern; larger automata are refused at compile time.
constexpr std::int64_t kPatternMemory = 8 << 20;
// An unquoted member name that holds blanks is tried at no more than this many of its colons.
constexpr int kMaxNameColons = 16;
// The largest compiled pattern accepted (RE2 instructions), and the work a pattern's byte
// counts per instruction (patternWork).
constexpr int kMaxPatternProgram = 1024;
constexpr int kPatternWorkPerInstruction = 4;
// The work an object counts each time a condition is tested on it (besides its patterns), so
// that a scan of many objects is bounded, and asked to stop, like a search of their texts.
constexpr std::uint64_t kObjectWork = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '\'' || c == '"';
}

bool isDelimiter(char c) { return isBlank(c) || c == ',' || c == '}' || c == ']'; }

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<ConditionValue> parseTop(std::string* error) {
    ConditionValue value;
    skipBlanks();
    if (!at('{')) {
      fail("expected '{'");
    } else if (parseObject(value, 0)) {
      skipBlanks();
      if (i_ != s_.size()) fail("unexpected text after the closing '}'");
    }
    if (!error_.empty()) {
      if (error)
        *error = "malformed condition at offset " + std::to_string(errorAt_) + ": " + error_;
      return std::nullopt;
    }
    return value;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool atEnd() const { return i_ >= s_.size(); }

  bool fail(const char* message) {
    if (error_.empty()) {
      error_ = message;
      errorAt_ = i_;
    }
    return false;
  }

  void skipBlanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }

  bool parseValue(ConditionValue& out, int depth) {
    skipBlanks();
    if (atEnd()) return fail("expected a value");
    const char c = s_[i_];
    if (c == '{') return parseObject(out, depth + 1);
    if (c == '[') return parseArray(out, depth + 1);
    if (c == '\'' || c == '"') {
      out.kind = Kind::Text;
      return parseString(out.text);
    }
    if (c == '/') return parsePattern(out);
    if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
    if (keyword("true")) {
      out.kind = Kind::Bool;
      out.boolean = true;
      return true;
    }
    if (keyword("false")) {
      out.kind = Kind::Bool;
      out.boolean = false;
      return true;
    }
    if (keyword("null")) {
      out.kind = Kind::Null;
      return true;
    }
    return fail("expected a value");
  }

  bool keyword(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    const std::size_t end = i_ + word.size();
    if (end < s_.size() && !isDelimiter(s_[end])) return false;
    i_ = end;
    return true;
  }

  bool parseObject(ConditionValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    out.kind = Kind::Object;
    ++i_;  // '{'
    skipBlanks();
    if (at('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      std::string name;
      ConditionValue value;
      if (!parseMember(name, value, depth)) return false;
      out.members.emplace_back(std::move(name), std::move(value));
      skipBlanks();
      if (at(',')) {
        ++i_;
        skipBlanks();
        continue;
      }
      if (at('}')) {
        ++i_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool parseArray(ConditionValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    out.kind = Kind::Array;
    ++i_;  // '['
    skipBlanks();
    if (at(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      ConditionValue item;
      if (!parseValue(item, depth)) return false;
      out.items.push_back(std::move(item));
      skipBlanks();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(']')) {
        ++i_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Where the reader stands, so a reading that fails can be undone and another tried.
  struct Mark {
    std::size_t at;
    std::string error;
    std::size_t errorAt;
  };
  Mark mark() const { return Mark{i_, error_, errorAt_}; }
  void restore(const Mark& m) {
    i_ = m.at;
    error_ = m.error;
    errorAt_ = m.errorAt;
  }

  // One member: its name, the ':' and its value, leaving the reader before the ',' or '}'
  // that must follow.
  //
  // A quoted name is read literally. An unquoted name is first read as one word, the way
  // most writers write it ("year : 1990", "palvora-lumivold:api-content-type : 'Book'", and
  // "year:1990", which is split at its last ':'). When that reading leaves no value followed
  // by ',' or '}', the name may hold blanks, commas and colons ("first name : 'Ann'",
  // "a,b : 1", "a : b : 1"): it runs up to the first ':' after which such a value follows.
  // Only texts that could not be read at all gain a meaning this way.
  bool parseMember(std::string& name, ConditionValue& value, int depth) {
    skipBlanks();
    if (atEnd()) return fail("expected a member name");
    if (at('\'') || at('"')) {
      if (!parseString(name)) return false;
      skipBlanks();
      if (!at(':')) return fail("expected ':' after the member name");
      ++i_;
      return parseValue(value, depth);
    }
    const Mark start = mark();
    std::size_t wordColon = std::string_view::npos;
    bool wordValue = false;  // the one-word reading found a value, but no ',' or '}' after it
    if (parseWordName(name)) {
      wordColon = i_ - 1;
      if (parseValue(value, depth)) {
        if (valueEnds()) return true;
        wordValue = true;
      }
    }
    const Mark firstFailure = mark();

    // The name runs at most to the first quote, bracket, brace or control character.
    int tries = 0;
    for (std::size_t colon = start.at; colon < s_.size() && !isNameStop(s_[colon]); ++colon) {
      if (s_[colon] != ':' || colon == wordColon) continue;
      std::size_t last = colon;
      while (last > start.at && isBlank(s_[last - 1])) --last;
      if (last == start.at) continue;
      // Each try reads one value; a bounded number keeps hostile texts linear.
      if (++tries > kMaxNameColons) break;
      restore(start);
      error_.clear();
      i_ = colon + 1;
      ConditionValue candidate;
      if (parseValue(candidate, depth) && valueEnds()) {
        name.assign(s_.substr(start.at, last - start.at));
        value = std::move(candidate);
        return true;
      }
    }
    restore(firstFailure);
    if (wordValue) return true;  // the caller names what follows the value
    if (error_.empty()) {
      i_ = start.at;
      return fail("expected ':' after the member name");
    }
    return false;
  }

  // After a member's value: true when ',' or '}' follows (blanks skipped).
  bool valueEnds() {
    skipBlanks();
    return at(',') || at('}');
  }

  static bool isNameStop(char c) {
    return c == '\'' || c == '"' || c == '{' || c == '}' || c == '[' || c == ']' ||
           static_cast<unsigned char>(c) < 0x20;
  }

  // An unquoted name of one word and the ':' after it. A word may hold ':', so a name
  // written without blanks before its value ("year:1990") is split at its last ':'.
  bool parseWordName(std::string& name) {
    const std::size_t start = i_;
    while (i_ < s_.size() && !isBlank(s_[i_]) && !isStructural(s_[i_])) ++i_;
    if (i_ == start) return fail("expected a member name");
    const std::string_view token = s_.substr(start, i_ - start);
    skipBlanks();
    if (at(':')) {
      name.assign(token);
      ++i_;
      return true;
    }
    const std::size_t colon = token.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail("expected ':' after the member name");
    }
    name.assign(token.substr(0, colon));
    i_ = start + colon + 1;
    return true;
  }

  bool parseHex4(std::uint32_t& value) {
    if (s_.size() - i_ < 4) return fail("incomplete \\u escape");
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
    }
    i_ += 4;
    return true;
  }

  // A quoted string. `\\`, `\'`, `\"`, `\/`, `\n`, `\t`, `\r` and `\uXXXX` are escapes; a
  // backslash before any other character is kept with it, so a pattern such as "\d+" written
  // by an application reads as written.
  bool parseString(std::string& out) {
    const char quote = s_[i_++];
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      const char c = s_[i_++];
      if (c == quote) return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '\\':
        case '\'':
        case '"':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parseHex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(i_, 2) != "\\u") return fail("unpaired surrogate in \\u escape");
            i_ += 2;
            if (!parseHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate in \\u escape");
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          out += '\\';
          out += e;
      }
    }
  }

  // /source/flags: the source runs to the first '/' not preceded by a backslash and is kept
  // as written; the flags are letters.
  bool parsePattern(ConditionValue& out) {
    out.kind = Kind::Pattern;
    ++i_;  // '/'
    for (;;) {
      if (atEnd()) return fail("unterminated /pattern/");
      const char c = s_[i_++];
      if (c == '/') break;
      out.text += c;
      if (c == '\\') {
        if (atEnd()) return fail("unterminated /pattern/");
        out.text += s_[i_++];
      }
    }
    while (i_ < s_.size() &&
           ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) {
      out.flags += s_[i_++];
    }
    if (i_ < s_.size() && !isDelimiter(s_[i_])) return fail("unexpected text after /pattern/");
    return true;
  }

  // JSON number syntax: -?digits(.digits)?([eE][+-]?digits)?
  bool parseNumber(ConditionValue& out) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (at('-')) ++i_;
    if (!digits()) return fail("malformed number");
    bool integral = true;
    if (at('.')) {
      ++i_;
      integral = false;
      if (!digits()) return fail("malformed number");
    }
    if (at('e') || at('E')) {
      ++i_;
      integral = false;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return fail("malformed number");
    }
    if (i_ < s_.size() && !isDelimiter(s_[i_])) return fail("malformed number");
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    out.kind = Kind::Number;
    if (integral) {
      std::int64_t n = 0;
      const auto r = std::from_chars(first, last, n);
      if (r.ec == std::errc() && r.ptr == last) {
        out.isInteger = true;
        out.integer = n;
        out.number = static_cast<double>(n);
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
      i_ = start;
      return fail("number out of range");
    }
    out.number = d;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
  std::size_t errorAt_ = 0;
};

Json toJson(const ConditionValue& v) {
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.boolean;
    case Kind::Number:
      if (v.isInteger) return v.integer;
      return v.number;
    case Kind::Text:
    case Kind::Pattern:
      return v.text;
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(toJson(item));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& [name, member] : v.members) out[name] = toJson(member);
      return out;
    }
  }
  return nullptr;
}

// ---- evaluation -------------------------------------------------------------------------------

// The numeric value of a stored value (booleans count as 1 and 0). long double holds every
// 64-bit integer and every double exactly, so mixed comparisons are exact.
std::optional<long double> numericOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<long double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<long double>(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return static_cast<long double>(v.get<double>());
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0L : 0.0L;
    default:
      return std::nullopt;
  }
}

std::optional<long double> numericOf(const ConditionValue& v) {
  if (v.kind == Kind::Number) {
    return v.isInteger ? static_cast<long double>(v.integer) : static_cast<long double>(v.number);
  }
  if (v.kind == Kind::Bool) return v.boolean ? 1.0L : 0.0L;
  return std::nullopt;
}

int sign(long double a, long double b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool sameValue(const ConditionValue& c, const Json& d, int depth) {
  if (depth > kMaxDepth) return false;
  switch (c.kind) {
    case Kind::Null:
      return d.is_null();
    case Kind::Bool:
    case Kind::Number: {
      const auto a = numericOf(c);
      const auto b = numericOf(d);
      return a && b && *a == *b;
    }
    case Kind::Text:
      return d.is_string() && d.get_ref<const std::string&>() == c.text;
    case Kind::Array: {
      if (!d.is_array() || d.size() != c.items.size()) return false;
      for (std::size_t k = 0; k < c.items.size(); ++k) {
        if (!sameValue(c.items[k], d[k], depth + 1)) return false;
      }
      return true;
    }
    case Kind::Object: {
      if (!d.is_object() || d.size() != c.members.size()) return false;
      for (const auto& [name, member] : c.members) {
        const auto it = d.find(name);
        if (it == d.end() || !sameValue(member, *it, depth + 1)) return false;
      }
      return true;
    }
    case Kind::Pattern:
      return false;
  }
  return false;
}

// Equality of a field: the value itself, or any element when the field holds a list. A null
// operand also matches a missing field.
bool fieldEquals(const ConditionValue& c, const Json* field) {
  if (!field) return c.kind == Kind::Null;
  if (sameValue(c, *field, 0)) return true;
  if (field->is_array()) {
    for (const auto& element : *field) {
      if (sameValue(c, element, 0)) return true;
    }
  }
  return false;
}

// Order of a stored value against an operand; nullopt when they do not compare (a number and
// a text never do).
std::optional<int> orderAgainst(const Json& d, const ConditionValue& c) {
  if (c.kind == Kind::Text) {
    if (!d.is_string()) return std::nullopt;
    // Byte order of UTF-8 is code-point order.
    const int r = d.get_ref<const std::string&>().compare(c.text);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  const auto a = numericOf(d);
  const auto b = numericOf(c);
  if (!a || !b) return std::nullopt;
  return sign(*a, *b);
}

template <typename Test>
bool anyScalar(const Json* field, Test test) {
  if (!field) return false;
  if (field->is_array()) {
    for (const auto& element : *field) {
      if (test(element)) return true;
    }
    return false;
  }
  return test(*field);
}

std::shared_ptr<const re2::RE2> compilePattern(const std::string& source, bool caseless,
                                               std::string* error) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemory);
  options.set_case_sensitive(!caseless);
  auto re = std::make_shared<const re2::RE2>(source, options);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  // The matcher's time per byte grows with the program when its automaton does not fit in
  // memory; a bounded program keeps matching linear in the text with a bounded factor
  // (patternWork).
  if (re->ProgramSize() > kMaxPatternProgram) {
    if (error) {
      *error = "pattern too large (" + std::to_string(re->ProgramSize()) +
               " instructions; the limit is " + std::to_string(kMaxPatternProgram) + ")";
    }
    return nullptr;
  }
  return re;
}

// The work charged for matching a pattern against `bytes` of text. RE2's automaton makes most
// patterns cost a few nanoseconds a byte, as the free-text search does; but a pattern whose
// automaton outgrows its memory ("a[ab]{20}c" over a text of a and b) is matched a step per
// instruction per byte, some 3 to 10 ns each. Each byte counts as that worst case, so the
// budget bounds the time whatever the pattern.
std::uint64_t patternWork(const re2::RE2& regex, std::size_t bytes) {
  const auto weight =
      1 + static_cast<std::uint64_t>(regex.ProgramSize()) * kPatternWorkPerInstruction;
  return static_cast<std::uint64_t>(bytes) * weight;
}

// ---- free text --------------------------------------------------------------------------------

// A code point outside Unicode for each byte that does not start a well-formed UTF-8 sequence:
// it equals only the same byte.
constexpr char32_t kStrayByte = 0x110000;

// The code point at `at` (moved past it); a malformed sequence yields its first byte alone.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    ++at;
    return c;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
    least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
    least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
    least = 0x10000;
  }
  if (length == 0 || text.size() - at < length) {
    ++at;
    return kStrayByte + c;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return kStrayByte + c;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return kStrayByte + c;
  }
  at += length;
  return cp;
}

// One representative of the code point's case class (simple case folding: one code point
// for one, so "K", "k" and the Kelvin sign fold alike, and the fold of a text is as long as
// the text). The dotted and dotless i of Turkish have no simple folding and stay themselves.
char32_t foldCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= kStrayByte || c == 0x130 || c == 0x131) return c;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(cp)));
}

bool setError(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

bool isOperatorObject(const ConditionValue& v) {
  return v.kind == Kind::Object && !v.members.empty() && !v.members.front().first.empty() &&
         v.members.front().first[0] == '$';
}

}  // namespace

std::optional<ConditionValue> parseConditionText(std::string_view text, std::string* error) {
  return Parser(text).parseTop(error);
}

std::optional<Json> parseLenientJson(std::string_view text, std::string* error) {
  auto value = parseConditionText(text, error);
  if (!value) return std::nullopt;
  return toJson(*value);
}

std::optional<Condition> Condition::compile(std::string_view text, std::string* error) {
  const auto value = parseConditionText(text, error);
  if (!value) return std::nullopt;
  return compile(*value, error);
}

std::optional<Condition> Condition::compile(const ConditionValue& object, std::string* error) {
  using Op = Predicate::Op;
  if (object.kind != Kind::Object) {
    setError(error, "a condition must be an object");
    return std::nullopt;
  }
  Condition condition;
  for (const auto& [field, value] : object.members) {
    Clause clause;
    clause.field = field;
    if (value.kind == Kind::Pattern) {
      setError(error,
               "a /pattern/ is allowed only as the value of $regex (member '" + field + "')");
      return std::nullopt;
    }
    if (!isOperatorObject(value)) {
      clause.predicates.push_back(Predicate{Op::Eq, value, nullptr});
      condition.clauses_.push_back(std::move(clause));
      continue;
    }
    for (const auto& [name, operand] : value.members) {
      Predicate p;
      p.operand = operand;
      const std::string where = " (member '" + field + "')";
      const auto* spelled =
          std::find_if(std::begin(::palvora::protocol::CONDITION_OPERATORS),
                       std::end(::palvora::protocol::CONDITION_OPERATORS),
                       [&name = name](const auto& entry) { return name == entry.spelling; });
      if (spelled == std::end(::palvora::protocol::CONDITION_OPERATORS)) {
        setError(error, "unknown operator '" + name + "'" + where);
        return std::nullopt;
      }
      p.op = spelled->op;
      // The operand each operator takes (a switch, so a new operator is not forgotten here).
      std::optional<std::string> wrong;
      switch (p.op) {
        case Op::Eq:  // never spelled: `field : value`
        case Op::Ne:
          if (operand.kind == Kind::Pattern) wrong = " takes a value, not a /pattern/";
          break;
        case Op::Exists:
          if (operand.kind != Kind::Bool) wrong = " takes true or false";
          break;
        case Op::Regex: {
          bool caseless = false;
          if (operand.kind == Kind::Pattern) {
            if (operand.flags == "i") {
              caseless = true;
            } else if (!operand.flags.empty()) {
              setError(error, "unsupported /pattern/ flags '" + operand.flags + "'" + where);
              return std::nullopt;
            }
          } else if (operand.kind != Kind::Text) {
            wrong = " takes a quoted pattern or a /pattern/";
            break;
          }
          std::string reason;
          p.regex = compilePattern(operand.text, caseless, &reason);
          if (!p.regex) {
            setError(error, "invalid " + name + " pattern" + where + ": " + reason);
            return std::nullopt;
          }
          break;
        }
        case Op::In:
        case Op::All:
          if (operand.kind != Kind::Array) wrong = " takes a list";
          break;
        case Op::Gt:
        case Op::Gte:
        case Op::Lt:
        case Op::Lte:
          if (operand.kind != Kind::Number && operand.kind != Kind::Text) {
            wrong = " takes a number or a text";
          }
          break;
      }
      if (wrong) {
        setError(error, name + *wrong + where);
        return std::nullopt;
      }
      clause.predicates.push_back(std::move(p));
    }
    condition.clauses_.push_back(std::move(clause));
  }
  return condition;
}

bool Condition::holds(const Predicate& p, const Json* field) {
  using Op = Predicate::Op;
  switch (p.op) {
    case Op::Eq:
      return fieldEquals(p.operand, field);
    case Op::Ne:
      return !fieldEquals(p.operand, field);
    case Op::Exists:
      return (field != nullptr) == p.operand.boolean;
    case Op::Regex:
      return anyScalar(field, [&](const Json& v) {
        if (!v.is_string()) return false;
        const std::string& text = v.get_ref<const std::string&>();
        chargeWork(patternWork(*p.regex, text.size()));
        return re2::RE2::PartialMatch(text, *p.regex);
      });
    case Op::In:
      for (const auto& item : p.operand.items) {
        if (fieldEquals(item, field)) return true;
      }
      return false;
    case Op::All:
      // Like the other list operator, an empty list selects nothing.
      if (!field || p.operand.items.empty()) return false;
      for (const auto& item : p.operand.items) {
        if (!fieldEquals(item, field)) return false;
      }
      return true;
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte:
      return anyScalar(field, [&](const Json& v) {
        const auto order = orderAgainst(v, p.operand);
        if (!order) return false;
        switch (p.op) {
          case Op::Gt:
            return *order > 0;
          case Op::Gte:
            return *order >= 0;
          case Op::Lt:
            return *order < 0;
          default:
            return *order <= 0;
        }
      });
  }
  return false;
}

bool Condition::matches(const Json& data) const {
  chargeWork(kObjectWork);
  for (const auto& clause : clauses_) {
    const Json* field = nullptr;
    if (data.is_object()) {
      const auto it = data.find(clause.field);
      if (it != data.end()) field = &*it;
    }
    for (const auto& p : clause.predicates) {
      if (!holds(p, field)) return false;
    }
  }
  return true;
}

std::optional<TextSearch> TextSearch::compile(std::string_view text, std::string* /*error*/) {
  TextSearch search;
  search.text_.assign(text);
  for (std::size_t at = 0; at < text.size();) {
    search.folded_.push_back(foldCase(nextCodePoint(text, at)));
  }
  // back_[j]: the length of the longest proper prefix of folded_[0..j] that is also its suffix.
  const std::vector<char32_t>& f = search.folded_;
  search.back_.assign(f.size(), 0);
  std::uint32_t k = 0;
  for (std::size_t j = 1; j < f.size(); ++j) {
    while (k > 0 && f[j] != f[k]) k = search.back_[k - 1];
    if (f[j] == f[k]) ++k;
    search.back_[j] = k;
  }
  return search;
}

bool TextSearch::contains(std::string_view value) const {
  const std::size_t m = folded_.size();
  if (m == 0) return true;
  std::uint32_t j = 0;
  for (std::size_t at = 0; at < value.size();) {
    const char32_t c = foldCase(nextCodePoint(value, at));
    while (j > 0 && folded_[j] != c) j = back_[j - 1];
    if (folded_[j] == c && ++j == m) return true;
  }
  return false;
}

bool TextSearch::matchesValue(const Json& value, int depth) const {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    chargeWork(text.size());
    return contains(text);
  }
  if (depth > kMaxDepth || !(value.is_array() || value.is_object())) return false;
  for (const auto& element : value) {
    if (matchesValue(element, depth + 1)) return true;
  }
  return false;
}

bool TextSearch::matches(const Json& data) const { return matchesValue(data, 0); }

std::string fieldNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > kMaxFieldNameBytes) {
    return "is longer than " + std::to_string(kMaxFieldNameBytes) + " bytes";
  }
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = nextCodePoint(name, at);
    if (c >= kStrayByte) return "is not valid UTF-8";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  return "";
}

int compareFieldValues(const Json& a, const Json& b) {
  auto rank = [](const Json& v) { return numericOf(v) ? 0 : v.is_string() ? 1 : 2; };
  const int ra = rank(a);
  const int rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return sign(*numericOf(a), *numericOf(b));
  if (ra == 1) {
    const int r = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  return 0;
}

}  // namespace palvora::emulator
