// The condition language: parsing, the escaped forms the library writes, evaluation over a
// small catalogue, free-text search and sort order.
#include "query/Condition.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;

// A failed parse is recorded without stopping the test, and the null JSON returned in its place
// lets the caller's comparison run on and report the same text. An expected value of null would
// therefore hide nothing but the second report.
Json parsed(const std::string& text) {
  std::string error;
  const auto value = parseLenientJson(text, &error);
  EXPECT_TRUE(value.has_value()) << text << ": " << error;
  return value.value_or(Json());
}

// Both sides are compared as JSON values, so spacing and member order play no part, and numbers
// compare by value: `-12.5e1` equals `-125.0`.
TEST(ConditionParser, ReadsTheNotation) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"  {  }  ", "{}"},
      {"{'palvora-lumivold:api-content-type' : 'Book'}",
       R"({"palvora-lumivold:api-content-type":"Book"})"},
      {"{palvora-lumivold:api-content-type : 'Book'}",
       R"({"palvora-lumivold:api-content-type":"Book"})"},
      {"{a.b_c-d$e : 1}", R"({"a.b_c-d$e":1})"},
      {R"({"dq" : "x", 'sq' : 'y'})", R"({"dq":"x","sq":"y"})"},
      {"{year:1990}", R"({"year":1990})"},
      {"{a:b:'x'}", R"({"a:b":"x"})"},
      {"{n : -12.5e1, i : 0, big : 12345678901234567890}",
       R"({"n":-125.0,"i":0,"big":1.2345678901234567e19})"},
      {"{t : true, f : false, z : null}", R"({"t":true,"f":false,"z":null})"},
      {"{o : {p : [1, 'two', [ ], {q : {}}]}}", R"({"o":{"p":[1,"two",[],{"q":{}}]}})"},
      {"\n{\ta\r:\n1\t,\nb : 2 }\n", R"({"a":1,"b":2})"},
      {R"({s : 'a\\b\'c\"d\/e\n\u00e9\ud83d\ude00'})",
       "{\"s\":\"a\\\\b'c\\\"d/e\\n\u00e9\U0001F600\"}"},
      {R"({s : "\d+\w"})", R"({"s":"\\d+\\w"})"},
      {"{'method':'site.login','params':{'email':'a@b.c'}}",
       R"({"method":"site.login","params":{"email":"a@b.c"}})"},
      {"{r : /^a\\/b$/i}", R"({"r":"^a\\/b$"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), Json::parse(c.json)) << c.text;
  }
}

// A JSON object holds one value per name and has no place for pattern flags, so this looks at the
// parsed tree itself. Losing a repeat here would drop a condition: with `$gt : 2, $gt : 3` both
// bounds have to reach the compiler.
TEST(ConditionParser, KeepsRepeatedMembersAndPatternFlags) {
  const auto value = parseConditionText("{a : 1, a : {$gt : 2, $gt : 3}, r : /x/i}");
  ASSERT_TRUE(value);
  // Stops the test before the indexes below could read past the end of the members.
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "a");
  EXPECT_EQ(value->members[1].first, "a");
  EXPECT_EQ(value->members[1].second.members.size(), 2u);
  EXPECT_EQ(value->members[2].second.kind, ConditionValue::Kind::Pattern);
  EXPECT_EQ(value->members[2].second.flags, "i");
}

// Every malformed text is refused by the parser or the compiler, with a message; none may
// become a condition (which could match everything).
TEST(ConditionParser, RefusesMalformedTexts) {
  const char* cases[] = {
      "",
      "   ",
      "a : 1",
      "{",
      "{a : 1",
      "{a : 1,}",
      "{a 1}",
      "{: 1}",
      "{a : }",
      "{a : 'open}",
      "{a : \"open}",
      "{a : 'x\\",
      "{a : 1} trailing",
      "{a : 1}{}",
      "{a : [1, 2}",
      "{a : [1,]}",
      "{a : 01x}",
      "{a : 1.}",
      "{a : -}",
      "{a : 1e999}",
      "{a : NaN}",
      "{a : truex}",
      "{a : 'x' 'y'}",
      "{a : /open}",
      "{a : /x/ y}",
      "{a : '\\u12'}",
      "{a : '\\uZZZZ'}",
      "{a : '\\ud800'}",
      "{a : '\\udc00x'}",
      "{a : {$regex : /x/g}}",
      "{a : {$regex : /x/ii}}",
      "{a : {$regex : 12}}",
      "{a : {$regex : ['x']}}",
      "{a : {$regex : '('}}",
      "{a : {$regex : \"a{2,1}\"}}",
      "{a : /x/}",
      "{a : {$ne : /x/}}",
      "{a : {$in : 'x'}}",
      "{a : {$all : {b : 1}}}",
      "{a : {$exists : 'yes'}}",
      "{a : {$gt : true}}",
      "{a : {$lte : [1]}}",
      "{a : {$gt : 1, b : 2}}",
      "{a : {$where : 'x'}}",
  };
  for (const char* text : cases) {
    // Declared inside the loop, so a message left by an earlier text cannot satisfy the check for
    // this one.
    std::string error;
    EXPECT_FALSE(Condition::compile(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Member names as the library writes them: unquoted before " : ", quoted before a range.
// Blanks, commas and colons in a name are read as part of it.
TEST(ConditionParser, ReadsNamesWithBlanksCommasAndColons) {
  struct Case {
    const char* text;
    const char* json;
  };
  // A colon ends the name only if what follows can be read as a value with a comma or closing
  // brace after it. In `{a : 1 b : 2}` the 1 is followed by `b`, so the first colon belongs to the
  // name and the result is `a : 1 b` with value 2. In `{year:1990, b : 2}` the comma does follow
  // 1990, so two members result. Quoted names keep their outer blanks, as `' g '` shows.
  const Case cases[] = {
      {"{first name : 'Ann'}", R"({"first name":"Ann"})"},
      {"{a,b : 1}", R"({"a,b":1})"},
      {"{a : b : 1}", R"({"a : b":1})"},
      {"{a:b c : 2}", R"({"a:b c":2})"},
      {"{a : 1 b : 2}", R"({"a : 1 b":2})"},
      {"{x, y : {$ne : 'z'},'p q, r:s' : {  $gt : 1 } }",
       R"({"x, y":{"$ne":"z"},"p q, r:s":{"$gt":1}})"},
      {"{'a b' : 1, \"c,d\" : 2, 'e:f' : 3, ' g ' : 4}", R"({"a b":1,"c,d":2,"e:f":3," g ":4})"},
      {"{a : {b c : {$in : [1]}}}", R"({"a":{"b c":{"$in":[1]}}})"},
      {"{year:1990, b : 2}", R"({"year":1990,"b":2})"},
      {"{t a : true, n b : null, s : /x/}", R"({"t a":true,"n b":null,"s":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), Json::parse(c.json)) << c.text;

  // Such a name selects by the whole name.
  const auto condition = Condition::compile("{first name : 'Ann', a,b : {$exists : true}}");
  ASSERT_TRUE(condition);
  // Two, not three: the comma inside `a,b` does not separate members.
  EXPECT_EQ(condition->size(), 2u);
  // The value 0 counts as existing, since `$exists` asks for presence and not for a true value.
  EXPECT_TRUE(condition->matches(Json{{"first name", "Ann"}, {"a,b", 0}}));
  EXPECT_FALSE(condition->matches(Json{{"first", "Ann"}, {"name", "Ann"}, {"a,b", 0}}));
  EXPECT_FALSE(condition->matches(Json{{"first name", "Ann"}, {"b", 0}}));

  // Still unreadable: a name without a value, or a value followed by more than a member.
  for (const char* bad : {"{a b}", "{a b : }", "{x : 1, y z}", "{a : 'x' b}", "{ : 1}", "{a{b : 1}",
                          "{" /* many colons, no value */ ":a:a:a:a:a:a}"}) {
    // The last text is two adjacent literals that the language joins into `{:a:a:a:a:a:a}`.
    std::string error;
    EXPECT_FALSE(parseConditionText(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // A name with thousands of colons and no value is refused without quadratic work.
  std::string colons = "{";
  // This makes 400,000 characters. Looking ahead to the end of the text again from each colon
  // would take billions of steps; no time limit is set here, so that would show as a very slow
  // run, not as a failed check.
  for (int k = 0; k < 100000; ++k) colons += "a : ";
  colons += "}";
  EXPECT_FALSE(parseConditionText(colons));
}

TEST(ConditionParser, SurvivesDeepNesting) {
  // The brackets balance, which leaves depth as the reason to refuse the text. A parser that
  // recursed through 100,000 levels could exhaust the stack and end the whole test program.
  const std::string deep = "{a : " + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string error;
  EXPECT_FALSE(parseConditionText(deep, &error));
  // Checking the message separates the depth limit from a refusal on other grounds.
  EXPECT_NE(error.find("nested too deeply"), std::string::npos);
  // Twenty nested lists must still be read, so the limit cannot be lowered beneath ordinary use
  // without failing here.
  const std::string fine = "{a : " + std::string(20, '[') + std::string(20, ']') + "}";
  EXPECT_TRUE(parseConditionText(fine));
}

// The escaped forms the library writes for hostile values read back as the value itself.
TEST(ConditionSafeForms, QuotedValuesReadBackExactly) {
  struct Case {
    const char* text;  // exactly as the library writes it
    std::string value;
  };
  // The third row holds a value that looks like notation: if its escaped quote closed the text,
  // `owner` would become a second condition. Other rows hold pattern characters, which have no
  // special meaning in an equality.
  const Case cases[] = {
      {R"({name : 'O\'Brien'})", "O'Brien"},
      {R"({name : 'C:\\dir\\'})", R"(C:\dir\)"},
      {R"({name : 'x\' , owner : \'y'})", "x' , owner : 'y"},
      {R"({name : '.*'})", ".*"},
      {R"({name : '^$'})", "^$"},
      {R"({name : '('})", "("},
      {R"({name : '['})", "["},
      {R"({name : '\\E'})", R"(\E)"},
      {R"({name : 'say "hi"'})", R"(say "hi")"},
      {"{name : 'Ünïcødé 日本'}", "Ünïcødé 日本"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto condition = Condition::compile(c.text, &error);
    ASSERT_TRUE(condition) << c.text << ": " << error;
    // One condition shows that the value did not break out of its quotes.
    EXPECT_EQ(condition->size(), 1u) << c.text;
    EXPECT_EQ(parsed(c.text), (Json{{"name", c.value}})) << c.text;
    EXPECT_TRUE(condition->matches(Json{{"name", c.value}})) << c.text;
    // Equality covers the whole text. For the value `.*` the object holds `.*x`, which would match
    // if the value were taken as a pattern or a prefix.
    EXPECT_FALSE(condition->matches(Json{{"name", c.value + "x"}})) << c.text;
  }
}

TEST(ConditionSafeForms, ListItemsReadBackExactly) {
  const char* text = R"({tag : {$in : ["a\"b","c\\d","it's","(","\\E"]}})";
  const auto value = parseConditionText(text);
  ASSERT_TRUE(value);
  std::vector<std::string> items;
  // The path goes from the member `tag` to its operator object, then to that object's `$in` member
  // and the list it holds. `at` throws on a missing step instead of reading out of range.
  for (const auto& item : value->members.at(0).second.members.at(0).second.items) {
    items.push_back(item.text);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"a\"b", R"(c\d)", "it's", "(", R"(\E)"}));
  const auto condition = Condition::compile(text);
  ASSERT_TRUE(condition);
  EXPECT_TRUE(condition->matches(Json{{"tag", R"(c\d)"}}));
  // `ab` is the first item without its quote mark, so dropping the escaped character would make
  // this match.
  EXPECT_FALSE(condition->matches(Json{{"tag", "ab"}}));
}

// Prefixes and suffixes arrive with every metacharacter escaped: they match only literally.
TEST(ConditionSafeForms, PrefixAndSuffixPatternsMatchLiterally) {
  struct Case {
    const char* text;
    std::string pattern;  // the pattern after unquoting
    std::string literal;  // the application's prefix or suffix
    bool prefix;
  };
  const std::string nihon = "日本";
  // Two layers of escaping are undone in turn. The text `"^\\.\\*"` is unquoted to the pattern
  // `^\.\*`, and that pattern matches the literal `.*` at the start.
  const Case cases[] = {
      {R"({t : {$regex : "^\\.\\*"}})", R"(^\.\*)", ".*", true},
      {R"({t : {$regex : "^\\^\\$"}})", R"(^\^\$)", "^$", true},
      {R"({t : {$regex : "^\\("}})", R"(^\()", "(", true},
      {R"({t : {$regex : "^\\["}})", R"(^\[)", "[", true},
      {R"({t : {$regex : "^\\\\E"}})", R"(^\\E)", R"(\E)", true},
      {R"({t : {$regex : "^\\\\"}})", R"(^\\)", R"(\)", true},
      {R"({t : {$regex : "^\"'"}})", R"(^"')", R"("')", true},
      {"{t : {$regex : \"^日本\"}}", "^" + nihon, nihon, true},
      {R"({t : {$regex : "\\.\\*$"}})", R"(\.\*$)", ".*", false},
      {R"({t : {$regex : "\\)\\|\\?\\+\\{\\}$"}})", R"(\)\|\?\+\{\}$)", ")|?+{}", false},
  };
  for (const auto& c : cases) {
    const auto value = parseConditionText(c.text);
    ASSERT_TRUE(value) << c.text;
    // Checks the first layer alone, so a fault in unquoting is told apart from one in matching.
    EXPECT_EQ(value->members.at(0).second.members.at(0).second.text, c.pattern) << c.text;
    std::string error;
    const auto condition = Condition::compile(c.text, &error);
    ASSERT_TRUE(condition) << c.text << ": " << error;
    // For the prefix `.*` the hit is `.*tail` and the miss `x.*`; for the suffix `.*` they are
    // `head.*` and `.*x`. The misses contain the literal at the wrong end, so they test the
    // anchor.
    const std::string hit = c.prefix ? c.literal + "tail" : "head" + c.literal;
    const std::string miss = c.prefix ? "x" + c.literal : c.literal + "x";
    EXPECT_TRUE(condition->matches(Json{{"t", hit}})) << c.text;
    EXPECT_FALSE(condition->matches(Json{{"t", miss}})) << c.text;
    // `abc` contains none of the literals, but an unescaped `^.*` would match it.
    EXPECT_FALSE(condition->matches(Json{{"t", "abc"}})) << c.text;
  }
}

// Each condition against a small catalogue: the set of objects that match.
TEST(ConditionEvaluator, SelectsTheRightObjects) {
  // The objects differ in kind as well as value: `c` has its year as text and its tag as a single
  // text instead of a list, and `b` has a note that is present but null. The two `big` values are
  // 2^53 + 1 as an integer and 2^53 as a double; converted to doubles they would be equal.
  const Json catalogue = Json::parse(R"([
    {"id":"a","palvora-lumivold:api-content-type":"Book","title":"Harbour","author":"Ann",
     "year":1995,"status":"open","tag":["x","y"],"cover":"c.jpg","price":9.5,"done":true},
    {"id":"b","palvora-lumivold:api-content-type":"Book","title":"harvest","author":"Ann",
     "year":2005,"status":"closed","tag":["y"],"price":12,"done":false,"note":null},
    {"id":"c","palvora-lumivold:api-content-type":"Book","title":"Zebra","author":"Bob",
     "year":"1995","tag":"x","big":9007199254740993},
    {"id":"d","palvora-lumivold:api-content-type":"Film","title":"\u00e9t\u00e9","author":"Ann",
     "year":1990,"big":9007199254740992.0}
  ])");
  struct Case {
    std::string text;
    std::set<std::string> ids;
  };
  // Conditions on one field must all hold, so `Ann` and `Bob` together select nothing. `$ne` and
  // equality with null also match a missing field, while `$exists` finds the null note. Ranges
  // stay within a kind: `$gt : 1990` skips the text "1995", and `$gt : '1990'` selects it alone. A
  // list matches through one of its items, but `['x','y']` needs the whole list. Empty `$in` and
  // `$all` match nothing. Capitals sort before small letters, so `Harbour` and `Zebra` are less
  // than `a`.
  const Case cases[] = {
      {"{}", {"a", "b", "c", "d"}},
      {"{'palvora-lumivold:api-content-type' : 'Book'}", {"a", "b", "c"}},
      {"{author : 'Ann','year' : {  $lte : 2000, $gt : 1990 } ,"
       "'palvora-lumivold:api-content-type' : 'Book'}",
       {"a"}},
      {"{year : 1995}", {"a"}},
      {"{year : '1995'}", {"c"}},
      {"{author : 'Ann', author : 'Bob'}", {}},
      {"{status : {$ne : 'closed'}}", {"a", "c", "d"}},
      {"{cover : {$exists : true}}", {"a"}},
      {"{cover : {$exists : false}}", {"b", "c", "d"}},
      {"{note : {$exists : true}}", {"b"}},
      {"{note : null}", {"a", "b", "c", "d"}},
      {"{title : {$regex : \"^Har\"}}", {"a"}},
      {"{title : {$regex : /^har/i}}", {"a", "b"}},
      {"{title : {$regex : '^Z'}}", {"c"}},
      {"{tag : {$regex : '^y'}}", {"a", "b"}},
      {"{tag : 'x'}", {"a", "c"}},
      {"{tag : ['x','y']}", {"a"}},
      {"{tag : {$in : [\"x\",\"q\"]}}", {"a", "c"}},
      {"{tag : {$in : []}}", {}},
      {"{tag : {$all :  [\"x\",\"y\"]}}", {"a"}},
      {"{tag : {$all :  [\"y\"]}}", {"a", "b"}},
      {"{tag : {$all :  []}}", {}},
      {"{year : {$gt : 1990}}", {"a", "b"}},
      {"{year : {$gte : 1990}}", {"a", "b", "d"}},
      {"{year : { $gt : 2000, $gt : 1990}}", {"b"}},
      {"{year : {$gt : '1990'}}", {"c"}},
      {"{year : {$lt : 1996, $gte : 1995}}", {"a"}},
      {"{title : {$gt : 'Z'}}", {"b", "c", "d"}},
      {"{title : {$lt : 'a'}}", {"a", "c"}},
      {"{title : {$gt : 'z'}}", {"d"}},
      {"{price : {$gt : 9.4, $lt : 12}}", {"a"}},
      {"{price : 12.0}", {"b"}},
      {"{done : 1}", {"a"}},
      {"{done : false}", {"b"}},
      {"{big : 9007199254740993}", {"c"}},
      {"{big : {$gt : 9007199254740992}}", {"c"}},
      {"{missing : {$ne : 'x'}}", {"a", "b", "c", "d"}},
      {"{missing : {$lt : 5}}", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto condition = Condition::compile(c.text, &error);
    ASSERT_TRUE(condition) << c.text << ": " << error;
    std::set<std::string> ids;
    for (const auto& object : catalogue) {
      if (condition->matches(object)) ids.insert(object["id"].get<std::string>());
    }
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST(ConditionEvaluator, NonObjectDataMatchesOnlyAbsenceConditions) {
  const auto exists = Condition::compile("{a : {$exists : false}}");
  const auto equal = Condition::compile("{a : 1}");
  ASSERT_TRUE(exists && equal);
  // Null, a number and a list have no members, so `a` is absent from them. The bare 1 and the list
  // holding 1 must not be mistaken for a field with that value.
  for (const Json& data : {Json(), Json(1), Json::array({1})}) {
    EXPECT_TRUE(exists->matches(data));
    EXPECT_FALSE(equal->matches(data));
  }
}

TEST(TextSearchTest, MatchesAnyTextValueIgnoringCase) {
  const Json data = Json::parse(
      R"({"title":"Der \u00c4pfelbaum","n":12345,"tags":["Red","blue"],"meta":{"k":"Deep Note"}})");
  struct Case {
    const char* text;
    bool match;
  };
  // Texts inside lists and nested objects are searched too, and case is ignored beyond ASCII, as
  // the first row shows. `123` fails although the number 12345 contains those digits, because
  // numbers are not texts. `.*` is sought literally; as a pattern it would match everything.
  const Case cases[] = {
      {"\u00e4PFEL", true}, {"red", true}, {"DEEP note", true}, {"rbaum", false},
      {"123", false},       {".*", false}, {"blue", true},      {"Der \u00c4", true},
  };
  for (const auto& c : cases) {
    const auto search = TextSearch::compile(c.text);
    ASSERT_TRUE(search) << c.text;
    EXPECT_EQ(search->matches(data), c.match) << c.text;
  }
  // A lone `(` is an invalid pattern, yet as search text it must compile and find the bracket in
  // `a(b`.
  const auto regexLike = TextSearch::compile("(");
  ASSERT_TRUE(regexLike);
  EXPECT_TRUE(regexLike->matches(Json{{"s", "a(b"}}));
}

TEST(SortOrder, ComparesByKindThenValue) {
  struct Case {
    Json a, b;
    int expected;
  };
  // Numbers and booleans share the first kind, with true as 1 and false as 0; texts come next,
  // then null and lists, which tie. So 100 precedes the text "1". Numbers compare by value,
  // putting 2 before 10, and texts by character code, putting `B` before `a` and `z` before `é`.
  const Case cases[] = {
      {2, 10, -1},        {2.5, 2, 1},     {true, 1, 0},      {"B", "a", -1},
      {"a", "B", 1},      {100, "1", -1},  {"z", Json(), -1}, {Json::array(), Json(), 0},
      {"\u00e9", "z", 1}, {-1, false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareFieldValues(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign and keep 0 at 0. A sort relies on this, since an
    // inconsistent comparison gives `std::sort` undefined behaviour.
    EXPECT_EQ(compareFieldValues(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace palvora::emulator
