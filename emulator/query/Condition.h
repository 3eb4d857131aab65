// The condition language of content and people searches: a lenient object notation
// (unquoted or quoted member names, single- or double-quoted strings, /pattern/flags literals)
// and an evaluator that matches a parsed condition against an object's data.
//
// Nothing here depends on the server; the query engine, the account routes and the fuzz target
// use it directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/protocol/Wire.h"

namespace re2 {
class RE2;
}

namespace palvora::emulator {

// One value of the notation. Objects keep their members in order and may repeat a name.
struct ConditionValue {
  enum class Kind { Null, Bool, Number, Text, Array, Object, Pattern };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Numbers: an integer literal that fits keeps its exact value in `integer`.
  bool isInteger = false;
  std::int64_t integer = 0;
  double number = 0;
  // Text: the unescaped text. Pattern: the source between the slashes.
  std::string text;
  // Pattern: the flags after the closing slash.
  std::string flags;
  std::vector<ConditionValue> items;
  std::vector<std::pair<std::string, ConditionValue>> members;
};

// Parses one object literal (blanks around it allowed, nothing after it). On failure returns
// nullopt and, when `error` is given, a message naming the offset. Never throws.
std::optional<ConditionValue> parseConditionText(std::string_view text,
                                                 std::string* error = nullptr);

// The same notation read as plain JSON (a repeated member keeps its last value; a pattern
// literal becomes its source text). For request bodies written in this notation.
std::optional<nlohmann::json> parseLenientJson(std::string_view text, std::string* error = nullptr);

// A compiled condition: every member must hold. A field member either compares for equality
// (`name : value`) or holds an operator object (`$ne`, `$exists`, `$regex`, `$in`, `$all`,
// `$gt`, `$gte`, `$lt`, `$lte`), each operator of which must hold.
class Condition {
 public:
  // Parses and checks `text`; unknown operators, operands of the wrong kind and patterns that
  // do not compile are errors. Never throws.
  static std::optional<Condition> compile(std::string_view text, std::string* error = nullptr);
  static std::optional<Condition> compile(const ConditionValue& object,
                                          std::string* error = nullptr);

  // Whether `data` (an object of field values) satisfies every member.
  bool matches(const nlohmann::json& data) const;

  // Number of members (0 for `{}`, which every object satisfies).
  std::size_t size() const { return clauses_.size(); }

  // One test of a field's value; `regex` is set for Regex.
  struct Predicate {
    // The operators and their spellings are the protocol's (palvora/protocol/Wire.h).
    using Op = ::palvora::protocol::ConditionOp;
    Op op = Op::Eq;
    ConditionValue operand;
    std::shared_ptr<const re2::RE2> regex;
  };
  // One member of the condition: a field and the tests its value must pass.
  struct Clause {
    std::string field;
    std::vector<Predicate> predicates;
  };
  // The members in order, for translating the condition into another form.
  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  static bool holds(const Predicate& predicate, const nlohmann::json* value);

  std::vector<Clause> clauses_;
};

// Free-text search: a case-insensitive (Unicode simple case folding) substring match of the
// search text against every text value of an object, nested lists and maps included. The
// search text is folded once; each value is folded as it is read and matched in one pass
// (Knuth-Morris-Pratt over code points), so a search costs time linear in the value whatever
// the search text holds. Each value searched is charged to the request's work (RequestWork.h).
class TextSearch {
 public:
  static std::optional<TextSearch> compile(std::string_view text, std::string* error = nullptr);
  bool matches(const nlohmann::json& data) const;
  // Whether `value` holds the search text, ignoring case (charges nothing).
  bool contains(std::string_view value) const;
  // The search text as given.
  const std::string& text() const { return text_; }

 private:
  bool matchesValue(const nlohmann::json& value, int depth) const;
  std::vector<char32_t> folded_;     // the search text's code points, folded
  std::vector<std::uint32_t> back_;  // where a partial match resumes after a mismatch
  std::string text_;
};

// Why `name` cannot name a field (empty when it can): a field name is 1 to kMaxFieldNameBytes
// bytes of UTF-8 without control characters, as an unquoted member name of a condition reads.
std::string fieldNameProblem(std::string_view name);
inline constexpr std::size_t kMaxFieldNameBytes = 1024;

// Orders two field values for sorting: numbers (booleans as 1 and 0) by value, texts by code
// point, numbers before texts before anything else; values of the other kinds compare equal.
int compareFieldValues(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace palvora::emulator
