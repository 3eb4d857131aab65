// The one reader of outside JSON: nesting is bounded at kMaxJsonDepth without recursing, and
// everything below the limit reads exactly as nlohmann's own parser reads it.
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

TEST(JsonReader, ReadsWhatTheLibraryParserReads) {
  const char* texts[] = {
      R"({"entry":{"content":{"data":{"a":[1,2.5,-3,true,null,"x"],"b":{}}},"path":"/p"}})",
      R"([18446744073709551615,-9223372036854775808,1e308,"\u00e9\ud83d\ude00"])",
      R"({"k":1,"k":2})",  // the last duplicate wins, as nlohmann's parser decides
      R"("just a text")",
      "  \n 42 \t",
      "[]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::optional<Json> parsed = parseJson(std::string(text));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, Json::parse(text));
  }
  const char* broken[] = {
      "", "{", "{\"a\":}", "[1,]", "[1] trailing", "nan", "{\"a\":1}\x01", "\"\xff\""};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseJson(std::string(text)));
  }
  EXPECT_FALSE(parseJson(std::optional<std::vector<std::uint8_t>>()));
}

}  // namespace
