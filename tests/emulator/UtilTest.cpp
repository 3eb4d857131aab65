// The emulator's small helpers: dates, query text, paths, addresses, JSON depth and the
// request log's hiding of secrets.
#include <gtest/gtest.h>

#include "base/Protocol.h"
#include "base/Util.h"
#include "frame/RequestLog.h"

namespace palvora::emulator {
namespace {

// Each helper is called directly with fixed inputs, mostly from tables of input and expected
// result, and no state passes from one test to the next. Failure messages carry the input, so a
// broken row can be found without a debugger.
TEST(UtilTest, DatesUseTheServiceForm) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798484926123, "2026-12-28T19:08:46.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  // For -1 the division into seconds must round down: second -1 with 999 milliseconds, not second
  // 0 with -1.
  for (const auto& c : cases) EXPECT_EQ(formatDate(c.ms), c.text) << c.ms;
}

TEST(UtilTest, QueryTextDecodesLikeAForm) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs keep their order and duplicates. A pair is split at its first "=", a name without "="
  // gets an empty value, a pair with an empty name is dropped, and a broken escape stays as
  // written.
  const struct {
    const char* query;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"path=/x%20y&plus=a+b&lit=%2B", {{"path", "/x y"}, {"plus", "a b"}, {"lit", "+"}}},
      {"json=%7B%22k%22%3A%22%C3%BC%22%7D", {{"json", "{\"k\":\"\xC3\xBC\"}"}}},
      {"eq=a=b&flag&&=x&empty=", {{"eq", "a=b"}, {"flag", ""}, {"empty", ""}}},
      {"bad=%zz%4&x=%", {{"bad", "%zz%4"}, {"x", "%"}}},
      {"dup=1&dup=2", {{"dup", "1"}, {"dup", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.query), c.pairs) << c.query;
}

TEST(UtilTest, PathsAreCheckedSegmentBySegment) {
  for (const char* good : {"/lumivoldcontents", "/lumivoldcontents/-2147483648", "/a/b.c/d_e~f"}) {
    EXPECT_TRUE(isValidPath(good)) << good;
  }
  // Escapes are not decoded here: "/a%2Fb" is refused for its percent sign.
  for (const char* bad : {"", "/", "lumivold", "/a//b", "/a/", "/a/../b", "/a/.", "/a b", "/a?b",
                          "/a%2Fb", "/\xC3\xBC"}) {
    EXPECT_FALSE(isValidPath(bad)) << bad;
  }
  EXPECT_FALSE(isValidSegment(std::string(129, 'a')));
  EXPECT_EQ(parentOf("/lumivoldcontents/7"), "/lumivoldcontents");
  EXPECT_EQ(endpointPath(UC_CREATE_ACTION_TOKEN_URL), "/social/rest/content/createActionToken");
}

TEST(UtilTest, LoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackAddress(yes)) << yes;
  }
  for (const char* no : {"10.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(isLoopbackAddress(no)) << no;
  }
}

TEST(UtilTest, JsonObjectsAreParsedWithinADepthLimit) {
  EXPECT_TRUE(parseJsonObject(R"({"a":[{"b":"]]]]"}]})"));
  EXPECT_FALSE(parseJsonObject("[1]"));
  EXPECT_FALSE(parseJsonObject("{"));
  EXPECT_FALSE(parseJsonObject("\"text\""));
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parseJsonObject("{\"a\":" + deep + "}"));
  // The outer object counts as a level: 1 + 63 arrays make 64 and pass, while 1 + 64 make 65 and
  // are refused.
  std::string justFits = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_TRUE(parseJsonObject(justFits));
  EXPECT_FALSE(parseJsonObject("{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"));
  // Brackets inside strings (escaped quotes too) do not count.
  EXPECT_TRUE(parseJsonObject("{\"a\":\"\\\"" + std::string(100, '[') + "\"}"));
}

TEST(UtilTest, SecretValuesAreHiddenAndEverythingElseKept) {
  // Names are compared after decoding, so "%73t" is recognised as "st" yet is printed as it came.
  // An empty value is masked too, but a bare "st" without "=" is left alone.
  const struct {
    const char* target;
    const char* shown;
  } targets[] = {
      {"/a?st=tok&path=/x&apiKey=k", "/a?st=***&path=/x&apiKey=***"},
      {"/a?%73t=tok&password=p%26q&adminToken=", "/a?%73t=***&password=***&adminToken=***"},
      {"/a??st=tok&stx=1&st", "/a??st=***&stx=1&st"},  // a pair after a second '?'
      {"/a/st=tok", "/a/st=tok"},                      // no query
  };
  for (const auto& c : targets) EXPECT_EQ(hideSecretsInTarget(c.target), c.shown) << c.target;

  // An escaped quote does not end a value, so "it\'s" is masked whole. The number 12 is masked
  // without quotes, and a text that is not closed is masked to the end of the body.
  const struct {
    const char* body;
    const char* contentType;
    const char* shown;
  } bodies[] = {
      {"{'method':'site.login','params':{'email':'a@b','password':'it\\'s'}}", "",
       "{'method':'site.login','params':{'email':'a@b','password':'***'}}"},
      {R"({"password" : "x", "st":12, "note":"password", "apiKey":{"k":1}})", "application/json",
       R"({"password" : "***", "st":***, "note":"password", "apiKey":{"k":1}})"},
      {R"({"password":"never closed)", "", R"({"password":"***)"},
      {"email=a%40b&password=secret&x=1", "application/x-www-form-urlencoded; charset=utf-8",
       "email=a%40b&password=***&x=1"},
      {"password=secret", "text/plain", "password=secret"},  // not a form, not JSON
  };
  for (const auto& c : bodies)
    EXPECT_EQ(hideSecretsInBody(c.body, c.contentType), c.shown) << c.body;
}

TEST(UtilTest, RandomKeysAreLongHexAndDistinct) {
  // Sixteen random bytes give 32 digits, two for each byte.
  std::string a = randomHex(16);
  std::string b = randomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The well-known SHA-256 test value for "abc" pins both the digest and its lowercase form.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace palvora::emulator
