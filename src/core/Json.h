// JSON helpers shared by the library: tolerant parsing, compact writing, text conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvora::detail {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects accepted from outside (replies, stored files).
// Copying, comparing and writing a value recurse once per level, so deeper input is refused
// while it is read, without recursing.
constexpr std::size_t kMaxJsonDepth = 256;

// The one reader of outside JSON (replies, cache entries, stored files): nullopt for an absent
// body, text that is not JSON, or nesting deeper than kMaxJsonDepth (callers report it as
// JSON_GET_EXCEPTION). Never throws, never recurses.
std::optional<Json> parseJson(const std::optional<std::vector<std::uint8_t>>& bytes);
// (A plain byte vector reads in place; without this overload it would be copied into an
// optional first.)
std::optional<Json> parseJson(const std::vector<std::uint8_t>& bytes);
std::optional<Json> parseJson(const std::uint8_t* data, std::size_t size);
std::optional<Json> parseJson(const std::string& text);

// Takes the elements of one array member of the root object while the reader reads them, each
// as soon as it is complete: a large reply's elements are mapped while they are still in the
// processor's cache, instead of in a second walk over a tree that no longer is. The elements
// it takes leave the tree (the member reads as an empty array). A read that fails may have
// given it elements already; they count only when the read succeeds.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // The root object's member whose array elements are taken.
  virtual const char* member() const = 0;
  // A read starts, and again whenever it meets the member (a duplicate member counts as the
  // last one does in the tree): whatever was taken before no longer counts.
  virtual void begin() = 0;
  // One complete element of the member's array, to move from.
  virtual void take(Json&& element) = 0;
};
// parseJson with the elements of `sink`'s member handed to it (no sink: as above).
std::optional<Json> parseJson(const std::uint8_t* data, std::size_t size, ElementSink* sink);

// True when the value holds bytes anywhere (JSON text has no form for them).
bool holdsBinary(const Json& value);
// True when the value holds a NaN or an infinity anywhere (JSON text has no form for them;
// the writer would put null in their place).
bool holdsNonFinite(const Json& value);

// Compact text (no blanks; '/' and non-ASCII as they are); nullopt when the value cannot be
// written (invalid UTF-8, binary values, NaN or infinite numbers). Never throws.
std::optional<std::string> compactJson(const Json& value);

// Text form of a reply value: a text stays itself, a number becomes its decimal digits,
// an absent member (or null) becomes "(null)"; other kinds are written as compact JSON.
std::string textOf(const Json* value);

// Member `key` of `object` when `object` is an object holding it, else nullptr.
const Json* member(const Json& object, const char* key);
const Json* member(const Json* object, const char* key);
Json* member(Json& object, const char* key);

// A boolean member: a boolean gives its value, a number is true when non-zero, else false.
bool boolOf(const Json* value);

// A reply value read as an integer: integral numbers within the 64-bit range and texts holding
// only a decimal integer (an optional sign and at most 18 digits); nullopt otherwise (a
// fraction, 1e300, a word, a missing member).
std::optional<std::int64_t> integerOf(const Json* value);

// How a text member reads a number: as its decimal text, or not at all.
enum class NumbersAsText { Yes, No };
// The text of member `key` of `object`: a text as it is, a number in decimal when `numbers`
// says so; nullopt for a missing member or any other kind. The one reader of text members of
// replies.
std::optional<std::string> textMember(const Json* object, const char* key,
                                      NumbersAsText numbers = NumbersAsText::Yes);

}  // namespace palvora::detail
