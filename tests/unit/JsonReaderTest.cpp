// The one reader of outside JSON: nesting is bounded at kMaxJsonDepth without recursing, and
// everything below the limit reads exactly as nlohmann's own parser reads it, with the same
// kinds of numbers (the fuzz target json_reader checks the same against random texts).
#include <gtest/gtest.h>

#include <string>

#include "core/Json.h"

namespace {

using palvora::detail::Json;
using palvora::detail::kMaxJsonDepth;
using palvora::detail::parseJson;

std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(JsonReader, NestingUpToTheLimitReadsDeeperFailsWithoutRecursing) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"arrays at the limit", nestedArrays(kMaxJsonDepth), true},
      {"objects at the limit", nestedObjects(kMaxJsonDepth), true},
      {"arrays one past the limit", nestedArrays(kMaxJsonDepth + 1), false},
      {"objects one past the limit", nestedObjects(kMaxJsonDepth + 1), false},
      {"10,000 levels", nestedArrays(10000), false},
      {"100,000 levels", nestedArrays(100000), false},
      {"100,000 objects", nestedObjects(100000), false},
      {"100,000 unclosed levels", std::string(100000, '['), false},
      {"a deep value inside a reply", "{\"entry\":" + nestedObjects(100000) + "}", false},
      // Brackets inside texts are no nesting.
      {"brackets in a text", "{\"a\":\"" + std::string(100000, '[') + "\"}", true},
      {"escaped quote then brackets", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Json> parsed = parseJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads);
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(parseJson(std::optional<std::vector<std::uint8_t>>(bytes)).has_value(), c.reads);
  }
}

// The same value and the same kind at every level (nlohmann's == treats 1, 1u and 1.0 alike).
bool sameExactly(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameExactly(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      if (it.key() != other.key() || !sameExactly(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(JsonReader, ReadsWhatTheLibraryParserReads) {
  const std::string texts[] = {
      R"({"entry":{"content":{"data":{"a":[1,2.5,-3,true,null,"x"],"b":{}}},"path":"/p"}})",
      R"([18446744073709551615,-9223372036854775808,1e308,"\u00e9\ud83d\ude00"])",
      // Integers past their kind become doubles; -0 stays a signed integer.
      R"([18446744073709551616,-9223372036854775809,-0,0,-0.0,1E2,1e+2,2.5e-3])",
      // Too small to hold reads as the nearest value; subnormals keep their value.
      R"([1e-400,4.9e-324,-2.2250738585072014e-308,0.1,123456789012345678901234567890])",
      R"({"k":1,"k":2})",                  // the last duplicate wins
      R"({"k":{"deep":[1]},"k":"flat"})",  // a container replaced by a later text
      R"("just a text")",
      "  \n 42 \t\r",
      "[]",
      "{}",
      "[[],{},[{}]]",
      std::string("[1] \0 ignored", 13),  // a NUL between tokens ends the text
      "\xEF\xBB\xBF{\"bom\":true}",       // a leading byte-order mark is skipped
      // Escapes, escaped NUL, and every length of UTF-8 sequence as it stands.
      R"(["\"\\\/\b\f\n\r\t","a\u0000b","\u007f\u0080\u07ff\u0800\uffff\udbff\udfff"])",
      "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\x7F"
      "\"]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<Json> parsed = parseJson(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(sameExactly(*parsed, Json::parse(text))) << parsed->dump();
  }
  const std::string broken[] = {"",
                                " ",
                                "{",
                                "[",
                                "{\"a\":}",
                                "{\"a\"}",
                                "{\"a\":1,}",
                                "{,}",
                                "[1,]",
                                "[,1]",
                                "[1 2]",
                                "[1] trailing",
                                "{} {}",
                                "nan",
                                "NaN",
                                "Infinity",
                                "-",
                                "01",
                                "-01",
                                "1.",
                                ".5",
                                "+1",
                                "1e",
                                "1e+",
                                "0x10",
                                "1e400",
                                "-1e400",
                                "tru",
                                "truex",
                                "nul",
                                "\"open",
                                "\"\\x\"",
                                "\"\\u12\"",
                                "\"\\uD800\"",
                                "\"\\uD800\\u0041\"",
                                "\"\\uDC00\"",
                                "\"tab\there\"",
                                std::string("\"nul\0\"", 6),
                                "{\"a\":1}\x01",
                                "\"\xff\"",
                                "\"\xC0\xAF\"",          // overlong
                                "\"\xED\xA0\x80\"",      // a surrogate
                                "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
                                "\"\xE2\x82\"",
                                "\"\x80\"",
                                "\xEF\xBB{}",
                                "\xEF{}",
                                "'single'",
                                "{a:1}"};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseJson(text));
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded());  // nlohmann refuses it too
  }
  EXPECT_FALSE(parseJson(std::optional<std::vector<std::uint8_t>>()));
}

// Records what a read hands over: the elements since the last begin(), and how often it began.
class RecordingSink : public palvora::detail::ElementSink {
 public:
  const char* member() const override { return "entry"; }
  void begin() override {
    ++begun;
    taken = Json::array();
  }
  void take(Json&& element) override { taken.push_back(std::move(element)); }
  Json taken = Json::array();
  int begun = 0;
};

// A sink takes the elements of its member of the root object, each complete and exactly as the
// reader reads it, and they leave the tree; the member counts as the tree's last duplicate does;
// a member of the same name anywhere else stays in the tree.
TEST(JsonReader, ASinkTakesTheElementsOfItsRootMemberAsTheyAreRead) {
  struct Case {
    const char* text;
    const char* taken;  // what the sink holds at the end
    const char* tree;   // what the read gives
    int begun;          // the read's start, and once per member met
  };
  const Case cases[] = {
      {R"({"entry":[{"a":{"b":[1,{}]}},2,"x",[3,[4]],null],"total":4})",
       R"([{"a":{"b":[1,{}]}},2,"x",[3,[4]],null])", R"({"entry":[],"total":4})", 2},
      {R"({"total":1,"entry":[{"k":1}]})", R"([{"k":1}])", R"({"entry":[],"total":1})", 2},
      {R"({"entry":[1,2],"entry":[3]})", "[3]", R"({"entry":[]})", 3},
      {R"({"entry":[1],"entry":{"x":[5]}})", "[]", R"({"entry":{"x":[5]}})", 3},
      {R"({"entry":{"entry":[1]},"list":[{"entry":[2]}]})", "[]",
       R"({"entry":{"entry":[1]},"list":[{"entry":[2]}]})", 2},
      {R"([{"entry":[1]}])", "[]", R"([{"entry":[1]}])", 1},
      {R"({"entry":[]})", "[]", R"({"entry":[]})", 2},
      {R"({"other":[1]})", "[]", R"({"other":[1]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    RecordingSink sink;
    std::optional<Json> parsed = palvora::detail::parseJson(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &sink);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(sameExactly(sink.taken, Json::parse(c.taken))) << sink.taken.dump();
    EXPECT_TRUE(sameExactly(*parsed, Json::parse(c.tree))) << parsed->dump();
    EXPECT_EQ(sink.begun, c.begun);
  }
  // A read that fails hands over what it had read, and begins anew the next time.
  RecordingSink sink;
  const std::string cut = R"({"entry":[1,2)";
  EXPECT_FALSE(palvora::detail::parseJson(reinterpret_cast<const std::uint8_t*>(cut.data()),
                                          cut.size(), &sink));
  EXPECT_EQ(sink.taken, Json::parse("[1]"));
  const std::string none = R"({"none":[1]})";
  EXPECT_TRUE(palvora::detail::parseJson(reinterpret_cast<const std::uint8_t*>(none.data()),
                                         none.size(), &sink));
  EXPECT_EQ(sink.taken, Json::array());
}

}  // namespace
