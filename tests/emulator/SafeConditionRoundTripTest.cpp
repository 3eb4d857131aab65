// What the library writes into a condition, the emulator reads back as the value the
// application meant: hostile texts can neither break the condition nor change its meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/Condition.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraURLConstants.h"

namespace {

using palvora::emulator::Condition;
using palvora::emulator::ConditionValue;
using palvora::emulator::parseConditionText;

// Queries are built with the where methods and their text is taken from getCustomCondition, then
// judged in two ways. The helper members() parses the text and exposes its tree, so a test can
// compare names, operators and values; matches() compiles it and runs it on a JSON record, so a
// test can check what it means. The tree checks go by position: members are expected in the order
// of the where calls, with the object name last.
const std::vector<std::string> kHostile = {
    "O'Brien",
    "x' , owner : 'y",
    "back\\slash",
    "trailing\\",
    "\\'",
    "say \"hi\"",
    ".*",
    "^$",
    "(unclosed",
    "[a-z]",
    "\\Q.*\\E",
    "a+b?c|d{2}",
    "\xC3\xBC\xE2\x80\x99\xE6\x97\xA5\xE6\x9C\xAC",
    "\"] , \"$where\" : \"",
    "",
};

// The members of the condition the query assembles, parsed by the emulator.
std::vector<std::pair<std::string, ConditionValue>> members(PalvoraService& query) {
  // A text that does not parse is recorded as a failure but does not stop the test; the caller
  // gets an empty list and must assert its size before indexing.
  std::string text = query.getCustomCondition();
  std::string error;
  auto parsed = parseConditionText(text, &error);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << error;
  if (!parsed) return {};
  EXPECT_EQ(parsed->kind, ConditionValue::Kind::Object);
  return parsed->members;
}

// The pointer refers into the given object, so the caller keeps its member list in a local
// variable while using the result.
const ConditionValue* operand(const ConditionValue& object, const std::string& op) {
  for (const auto& [name, value] : object.members) {
    if (name == op) return &value;
  }
  return nullptr;
}

// Every condition also demands the object name, so a record without this type would be refused
// whatever its other fields hold.
nlohmann::json book(const nlohmann::json& fields) {
  nlohmann::json data = fields;
  data[UC_API_CONTENT_TYPE] = "Book";
  return data;
}

bool matches(PalvoraService& query, const nlohmann::json& data) {
  std::string error;
  auto condition = Condition::compile(query.getCustomCondition(), &error);
  // A condition that fails to compile yields false, which would satisfy an EXPECT_FALSE on its
  // own; this check makes such a test fail all the same.
  EXPECT_TRUE(condition.has_value()) << query.getCustomCondition() << ": " << error;
  return condition && condition->matches(data);
}

TEST(SafeConditionRoundTrip, EqualityAndRangeValuesReadBackExactly) {
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(v);
    auto query = PalvoraService::initWithName("Book");
    query->whereEqualWithKey("name", v);
    query->whereNotEqualWithKey("status", v);
    query->whereGreatherThanWithKey("title", v);
    auto m = members(*query);
    ASSERT_EQ(m.size(), 4u);  // name, status, the range member, the object name
    EXPECT_EQ(m[0].first, "name");
    EXPECT_EQ(m[0].second.kind, ConditionValue::Kind::Text);
    EXPECT_EQ(m[0].second.text, v);
    // Equality is written as a bare text, but inequality as an object holding the operator, hence
    // the extra lookup.
    const ConditionValue* ne = operand(m[1].second, "$ne");
    ASSERT_NE(ne, nullptr);
    EXPECT_EQ(ne->text, v);
    EXPECT_EQ(m[2].first, "title");
    const ConditionValue* gt = operand(m[2].second, "$gt");
    ASSERT_NE(gt, nullptr);
    EXPECT_EQ(gt->text, v);
    EXPECT_EQ(m[3].first, UC_API_CONTENT_TYPE);
    EXPECT_EQ(m[3].second.text, "Book");

    auto exact = PalvoraService::initWithName("Book");
    exact->whereEqualWithKey("name", v);
    EXPECT_TRUE(matches(*exact, book({{"name", v}})));
    // For the empty text this compares "" with "x", so an empty operand still has to restrict the
    // match.
    EXPECT_FALSE(matches(*exact, book({{"name", v + "x"}})));
    EXPECT_FALSE(matches(*exact, {{"name", v}, {UC_API_CONTENT_TYPE, "Other"}}));
  }
}

TEST(SafeConditionRoundTrip, ListItemsReadBackExactly) {
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(v);
    auto query = PalvoraService::initWithName("Book");
    // The hostile text comes first in one list and last in the other, so a badly ended text would
    // damage either the following item or the closing of the list.
    query->whereContainedInWithKey("tag", {v, "plain"});
    query->whereAllContaintedInWithKey("tags", {"plain", v});
    auto m = members(*query);
    ASSERT_EQ(m.size(), 3u);
    const ConditionValue* in = operand(m[0].second, "$in");
    const ConditionValue* all = operand(m[1].second, "$all");
    ASSERT_TRUE(in && all);
    ASSERT_EQ(in->items.size(), 2u);
    EXPECT_EQ(in->items[0].text, v);
    EXPECT_EQ(in->items[1].text, "plain");
    ASSERT_EQ(all->items.size(), 2u);
    EXPECT_EQ(all->items[1].text, v);
  }
}

TEST(SafeConditionRoundTrip, PrefixesAndSuffixesMatchLiterally) {
  for (const std::string& v : kHostile) {
    // Every text starts and ends with the empty text, so the refusals below could not hold for it.
    if (v.empty()) continue;
    SCOPED_TRACE(v);
    auto starts = PalvoraService::initWithName("Book");
    starts->whereStartsWithWithKey("title", v);
    EXPECT_TRUE(matches(*starts, book({{"title", v + " and more"}})));
    // Shows that the prefix is not run as a pattern: with ".*" unescaped, "x.*" would match, while
    // taken literally it does not start with ".*".
    EXPECT_FALSE(matches(*starts, book({{"title", "x" + v}})));
    EXPECT_FALSE(matches(*starts, book({{"title", "unrelated"}})));

    auto ends = PalvoraService::initWithName("Book");
    ends->whereEndsWithWithKey("title", v);
    EXPECT_TRUE(matches(*ends, book({{"title", "all of " + v}})));
    EXPECT_FALSE(matches(*ends, book({{"title", v + "x"}})));
    EXPECT_FALSE(matches(*ends, book({{"title", "unrelated"}})));
  }
}

// Field names with blanks, commas and colons keep their wire form and are read whole, in
// every kind of member the library writes.
TEST(SafeConditionRoundTrip, FieldNamesWithBlanksCommasAndColonsReadBackWhole) {
  for (const std::string name : {"first name", "a,b", "a:b", "x : y", "tags, list", "k: v, w"}) {
    SCOPED_TRACE(name);
    auto query = PalvoraService::initWithName("Book");
    // Six conditions share one name, and the object name makes the seventh member. The value "v"
    // meets them all: it equals "v", differs from 2, exists, is in the list, matches /^v/ and
    // sorts after "a".
    query->whereEqualWithKey(name, std::string("v"));
    query->whereNotEqualWithKey(name, 2.0);
    query->whereExistsWithKey(name, true);
    query->whereContainedInWithKey(name, {"v", "w"});
    query->whereMatchesWithKey(name, "/^v/");
    query->whereGreatherThanWithKey(name, std::string("a"));
    auto m = members(*query);
    ASSERT_EQ(m.size(), 7u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(m[k].first, name) << k;
    EXPECT_TRUE(matches(*query, book({{name, "v"}})));
    EXPECT_FALSE(matches(*query, book({{name, "x"}})));
    // This record has the pieces a name would leave if cut at its blank or comma, such as "first"
    // and "name", but not the whole name.
    EXPECT_FALSE(matches(*query, book({{"first", "v"}, {"name", "v"}, {"a", "v"}, {"b", "v"}})));
  }
}

TEST(SafeConditionRoundTrip, ObjectNameIsATextToo) {
  auto query = PalvoraService::initWithName("Kid's 'Books'");
  auto m = members(*query);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].second.text, "Kid's 'Books'");
}

}  // namespace
