// The query builder: settings, the exact recorded condition texts, their assembly, the safe
// forms of hostile values and the owner switch.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraService.h"
#include "support/TestEnvironment.h"

namespace {

using Query = std::shared_ptr<PalvoraService>;

// The two condition texts differ in one member: the content condition always names the object,
// while the user condition leaves it out and is therefore an empty pair of braces here.
TEST(ServiceBuilder, NewQueryHasDefaultsAndOnlyTheObjectNameMember) {
  Query q = PalvoraService::initWithName("Book");
  EXPECT_EQ(q->objectName(), "Book");
  EXPECT_EQ(q->max(), 10);
  EXPECT_EQ(q->page(), 0);
  EXPECT_EQ(q->sortOrder(), 0);
  EXPECT_TRUE(q->queries().empty());
  EXPECT_TRUE(q->conditionalMap().empty());
  // Joined with || so that a single optional holding a value is enough to fail.
  EXPECT_FALSE(q->searchText() || q->searchType() || q->path() || q->sortBy() ||
               q->locationSearchField());
  // With no ranges recorded the result is nullopt, not an empty string, so the assembly can leave
  // out the part and its comma.
  EXPECT_FALSE(q->createConditionalQueries());
  EXPECT_EQ(q->getCustomCondition(), "{'palvora-lumivold:api-content-type' : 'Book'}");
  EXPECT_EQ(q->getUserCustomCondition(), "{}");
}

// Two kinds of correction are pinned down. A max of zero or less becomes the default 10 and a
// negative page becomes 0, but a sort order other than 0 or 1 is ignored and the earlier value
// stays.
TEST(ServiceBuilder, SettersCorrectOutOfRangeValues) {
  struct Case {
    std::function<void(PalvoraService&)> set;
    std::function<std::int32_t(const PalvoraService&)> read;
    std::int32_t expected;
    const char* what;
  };
  auto max = [](const PalvoraService& q) { return q.max(); };
  auto page = [](const PalvoraService& q) { return q.page(); };
  auto order = [](const PalvoraService& q) { return q.sortOrder(); };
  const Case cases[] = {
      {[](PalvoraService& q) { q.setMax(0); }, max, 10, "max 0"},
      {[](PalvoraService& q) { q.setMax(-5); }, max, 10, "max -5"},
      {[](PalvoraService& q) { q.setMax(25); }, max, 25, "max 25"},
      {[](PalvoraService& q) { q.setPage(-1); }, page, 0, "page -1"},
      {[](PalvoraService& q) { q.setPage(3); }, page, 3, "page 3"},
      {[](PalvoraService& q) { q.setSortOrder(1); }, order, 1, "order 1"},
      {[](PalvoraService& q) {
         // Starts from 1 and not from the default, so that ignoring the 2 can be told from falling
         // back to 0.
         q.setSortOrder(1);
         q.setSortOrder(2);
       },
       order, 1, "order 2 is not stored"},
      {[](PalvoraService& q) { q.setSortOrder(-1); }, order, 0, "order -1 is not stored"},
  };
  for (const Case& c : cases) {
    Query q = PalvoraService::initWithName("Book");
    c.set(*q);
    EXPECT_EQ(c.read(*q), c.expected) << c.what;
  }
}

// Despite its name the operation does not append: the second text is all that remains.
TEST(ServiceBuilder, AddSearchTextReplacesTheEarlierText) {
  Query q = PalvoraService::initWithName("Book");
  q->addSearchText(std::string("first"));
  q->addSearchText(std::string("second"));
  EXPECT_EQ(q->searchText(), "second");
}

// One operation, applied to a fresh query, and the exact text it must leave as the only entry. The
// same text is then used to build the whole expected condition, so each row checks the entry and
// its place in the assembly.
struct RecordCase {
  std::function<void(PalvoraService&)> record;
  const char* expected;
};

// The entry each operation records, for ordinary and hostile values.
const RecordCase kEntries[] = {
    {[](PalvoraService& q) { q.whereEqualWithKey("author", "Ann"); }, "author : 'Ann'"},
    {[](PalvoraService& q) { q.whereEqualWithKey("year", 1990); }, "year : 1990"},
    {[](PalvoraService& q) { q.whereEqualWithKey("year", 1990.0); }, "year : 1990"},
    {[](PalvoraService& q) { q.whereEqualWithKey("rate", 2.5); }, "rate : 2.5"},
    {[](PalvoraService& q) { q.whereEqualWithKey("t", -0.125f); }, "t : -0.125"},
    {[](PalvoraService& q) { q.whereEqualWithKey("n", -42); }, "n : -42"},
    {[](PalvoraService& q) {
       // The smallest 64-bit integer has no positive counterpart, so writing it by negating first
       // would overflow. It must also not pass through double, which cannot hold all 64-bit
       // integers exactly.
       q.whereEqualWithKey("big", std::numeric_limits<std::int64_t>::min());
     },
     "big : -9223372036854775808"},
    {[](PalvoraService& q) { q.whereEqualWithKey("done", true); }, "done : 1"},
    {[](PalvoraService& q) { q.whereEqualWithKey("done", false); }, "done : 0"},
    {[](PalvoraService& q) { q.whereEqualWithKey("code", "1990"); }, "code : '1990'"},
    {[](PalvoraService& q) { q.whereEqualWithKey("e", std::string()); }, "e : ''"},
    {[](PalvoraService& q) { q.whereNotEqualWithKey("status", "closed"); },
     "status : {$ne : 'closed'}"},
    {[](PalvoraService& q) { q.whereNotEqualWithKey("n", 7); }, "n : {$ne : 7}"},
    {[](PalvoraService& q) { q.whereExistsWithKey("cover", true); }, "cover : {$exists : true}"},
    {[](PalvoraService& q) { q.whereExistsWithKey("cover", false); }, "cover : {$exists : false}"},
    {[](PalvoraService& q) { q.whereMatchesWithKey("t", "/^a.*b$/"); }, "t : {$regex : /^a.*b$/}"},
    {[](PalvoraService& q) { q.whereMatchesWithKey("t", "'^a'"); }, "t : {$regex : '^a'}"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("title", "Har"); },
     "title : {$regex : \"^Har\"}"},
    {[](PalvoraService& q) { q.whereEndsWithWithKey("title", "ter"); },
     "title : {$regex : \"ter$\"}"},
    {[](PalvoraService& q) {
       // List values stand in double quotes, unlike the single quotes of an equality value, and
       // are joined by a comma without a blank.
       q.whereContainedInWithKey("tag", {"a", "b"});
     },
     "tag : {$in : [\"a\",\"b\"]}"},
    {[](PalvoraService& q) { q.whereContainedInWithKey("tag", {}); }, "tag : {$in : []}"},
    {[](PalvoraService& q) {
       // The $all text has two blanks after its colon where $in has one. The comparison is exact,
       // so tidying the blank away fails the test.
       q.whereAllContaintedInWithKey("tag", {"a", "b"});
     },
     "tag : {$all :  [\"a\",\"b\"]}"},
    {[](PalvoraService& q) { q.whereAllContaintedInWithKey("tag", {}); }, "tag : {$all :  []}"},
    // Keys are the application's field names and stay as written: blanks, commas, colons,
    // braces and other scripts included.
    {[](PalvoraService& q) { q.whereEqualWithKey("a b, c: d", "x"); }, "a b, c: d : 'x'"},
    {[](PalvoraService& q) { q.whereExistsWithKey("{x}$ü", true); }, "{x}$ü : {$exists : true}"},
    // Hostile values: each stays one value of its condition.
    {[](PalvoraService& q) { q.whereEqualWithKey("name", "O'Brien"); }, R"(name : 'O\'Brien')"},
    {[](PalvoraService& q) { q.whereEqualWithKey("name", "x' , owner : 'y"); },
     R"(name : 'x\' , owner : \'y')"},
    {[](PalvoraService& q) { q.whereEqualWithKey("p", "a\\b"); }, R"(p : 'a\\b')"},
    {[](PalvoraService& q) { q.whereEqualWithKey("p", "end\\"); }, R"(p : 'end\\')"},
    {[](PalvoraService& q) { q.whereEqualWithKey("p", "say \"hi\""); }, R"(p : 'say "hi"')"},
    {[](PalvoraService& q) { q.whereNotEqualWithKey("p", "a'}"); }, R"(p : {$ne : 'a\'}'})"},
    {[](PalvoraService& q) { q.whereEqualWithKey("city", "İstanbul ü"); }, "city : 'İstanbul ü'"},
    {[](PalvoraService& q) {
       // What gets escaped depends on the surrounding quote. Inside this double-quoted list a
       // double quote and a backslash are escaped and 'd' stays as it is; in the equality rows
       // above it is the single quote that is escaped and the double quote that stays.
       q.whereContainedInWithKey("tag", {"a\"b", "c\\", "'d'"});
     },
     R"(tag : {$in : ["a\"b","c\\","'d'"]})"},
    {[](PalvoraService& q) { q.whereAllContaintedInWithKey("tag", {"\"]}, x : {$ne : 1"}); },
     R"(tag : {$all :  ["\"]}, x : {$ne : 1"]})"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("t", ".*"); }, R"(t : {$regex : "^\\.\\*"})"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("t", "^$"); }, R"(t : {$regex : "^\\^\\$"})"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("t", "(a|b)"); },
     R"~(t : {$regex : "^\\(a\\|b\\)"})~"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("t", "[x]{2}?+"); },
     R"(t : {$regex : "^\\[x\\]\\{2\\}\\?\\+"})"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("t", "\\Q.\\E"); },
     R"(t : {$regex : "^\\\\Q\\.\\\\E"})"},
    {[](PalvoraService& q) { q.whereStartsWithWithKey("t", "a\"b"); }, R"(t : {$regex : "^a\"b"})"},
    {[](PalvoraService& q) { q.whereEndsWithWithKey("t", "ü.ğ"); }, R"(t : {$regex : "ü\\.ğ$"})"},
    {[](PalvoraService& q) { q.whereEndsWithWithKey("t", "$"); }, R"(t : {$regex : "\\$$"})"},
    {[](PalvoraService& q) { q.whereEndsWithWithKey("t", "-_/ok'"); },
     R"(t : {$regex : "-_/ok'$"})"},
};

// The prefix and suffix rows carry two layers of escaping. For the prefix ".*" each pattern
// character first gets a backslash, giving \.\*, and then each backslash is doubled for the quoted
// text, giving "^\\.\\*". The anchor is added by the operation and stays bare, so a "$" given as a
// suffix appears as "\\$$".
TEST(ServiceBuilder, EachOperationRecordsItsExactEntry) {
  for (const RecordCase& c : kEntries) {
    Query q = PalvoraService::initWithName("Book");
    c.record(*q);
    // The next line reads element 0, so a missing entry has to end the test here.
    ASSERT_EQ(q->queries().size(), 1u) << c.expected;
    EXPECT_EQ(q->queries()[0], c.expected);
    // Only the range operations write to the map; everything in this table must leave it empty.
    EXPECT_TRUE(q->conditionalMap().empty()) << c.expected;
    EXPECT_EQ(q->getCustomCondition(),
              std::string("{") + c.expected + ",'palvora-lumivold:api-content-type' : 'Book'}");
  }
}

// The condition on a is recorded twice with the same value and both copies stay, on either side of
// b. The entries are a plain list in call order, not a set or a map by key.
TEST(ServiceBuilder, EntriesKeepTheirOrderAndAreNeverMerged) {
  Query q = PalvoraService::initWithName("Book");
  q->whereEqualWithKey("a", "1");
  q->whereExistsWithKey("b", true);
  q->whereEqualWithKey("a", "1");
  EXPECT_EQ(q->queries(), (std::vector<std::string>{"a : '1'", "b : {$exists : true}", "a : '1'"}));
}

// Range conditions do not go into the entry list. They are collected in a map from key to text,
// and createConditionalQueries wraps each text in braces behind its quoted key.
TEST(ServiceBuilder, RangesCombinePerKeyNewestFirst) {
  struct Case {
    std::function<void(PalvoraService&)> record;
    std::map<std::string, std::string> map;
    const char* part;
  };
  const Case cases[] = {
      {[](PalvoraService& q) {
         // The first call stores " $gt : 1990" under year. The second puts its own text and a
         // comma in front, giving " $lte : 2000, $gt : 1990". Each text begins with a blank, which
         // is why two blanks follow the opening brace in the finished part.
         q.whereGreatherThanWithKey("year", 1990);
         q.whereLessThanOrEqualWithKey("year", 2000);
       },
       {{"year", " $lte : 2000, $gt : 1990"}},
       "'year' : {  $lte : 2000, $gt : 1990 } "},
      {[](PalvoraService& q) {
         // Using the same operator again does not replace the earlier bound: both stay in the
         // text, the newer one first.
         q.whereGreatherThanWithKey("year", 1990);
         q.whereGreatherThanWithKey("year", 2000);
       },
       {{"year", " $gt : 2000, $gt : 1990"}},
       "'year' : {  $gt : 2000, $gt : 1990 } "},
      {[](PalvoraService& q) {
         // Different keys get separate groups joined by a comma, in the key order of the map. The
         // blank after each closing brace is part of the group, so it stands before the comma and
         // also at the end of the text.
         q.whereLessThanWithKey("a", 2.5);
         q.whereGreatherThanOrEqualWithKey("b", "m");
       },
       {{"a", " $lt : 2.5"}, {"b", " $gte : 'm'"}},
       "'a' : {  $lt : 2.5 } ,'b' : {  $gte : 'm' } "},
      {[](PalvoraService& q) { q.whereLessThanWithKey("n", "O'B\\"); },
       {{"n", R"( $lt : 'O\'B\\')"}},
       R"('n' : {  $lt : 'O\'B\\' } )"},
  };
  for (const Case& c : cases) {
    Query q = PalvoraService::initWithName("Book");
    c.record(*q);
    // Ranges must not show up in the entry list as well, or the assembled text would hold them
    // twice.
    EXPECT_TRUE(q->queries().empty()) << c.part;
    EXPECT_EQ(q->conditionalMap(), c.map) << c.part;
    EXPECT_EQ(q->createConditionalQueries(), std::optional<std::string>(c.part));
  }
}

// The parts come in a fixed order: entries, then ranges, then the object name in the content form
// only. The cases below leave out one part at a time, because a comma may stand only between parts
// that are there.
TEST(ServiceBuilder, AssemblesContentAndUserConditions) {
  Query q = PalvoraService::initWithName("Book");
  q->whereEqualWithKey("author", "Ann");
  q->whereGreatherThanWithKey("year", 1990);
  q->whereLessThanOrEqualWithKey("year", 2000);
  EXPECT_EQ(q->getCustomCondition(),
            "{author : 'Ann','year' : {  $lte : 2000, $gt : 1990 } ,"
            "'palvora-lumivold:api-content-type' : 'Book'}");
  EXPECT_EQ(q->getUserCustomCondition(), "{author : 'Ann','year' : {  $lte : 2000, $gt : 1990 } }");

  // With entries but no ranges the user form must end without a trailing comma; the range added
  // next brings the comma with it.
  Query users = PalvoraService::initWithName("people");
  users->whereEqualWithKey("nickname", "ann");
  EXPECT_EQ(users->getUserCustomCondition(), "{nickname : 'ann'}");
  users->whereGreatherThanWithKey("age", 30);
  EXPECT_EQ(users->getUserCustomCondition(), "{nickname : 'ann','age' : {  $gt : 30 } }");

  // The opposite gap: with ranges alone there must be no comma after the opening brace.
  Query rangesOnly = PalvoraService::initWithName("people");
  rangesOnly->whereGreatherThanWithKey("age", 30);
  EXPECT_EQ(rangesOnly->getUserCustomCondition(), "{'age' : {  $gt : 30 } }");
}

TEST(ServiceBuilder, ObjectNameIsWrittenAsAQuotedText) {
  Query q = PalvoraService::initWithName("Bo'ok\\");
  EXPECT_EQ(q->getCustomCondition(), R"({'palvora-lumivold:api-content-type' : 'Bo\'ok\\'})");
}

// Both readers return references to the query's own collections, so text added through them goes
// into the next condition exactly as written. Returning copies would compile just as well but lose
// these changes.
TEST(ServiceBuilder, ReadersGiveTheLiveCollections) {
  Query q = PalvoraService::initWithName("Book");
  q->queries().push_back("x : 1");
  q->conditionalMap()["y"] = " $gt : 2";
  EXPECT_EQ(q->getCustomCondition(),
            "{x : 1,'y' : {  $gt : 2 } ,'palvora-lumivold:api-content-type' : 'Book'}");
  // Replacing both collections with empty ones clears the conditions, while the object name stays
  // because it is kept apart from them.
  q->setQueries({});
  q->setConditionalMap({});
  EXPECT_EQ(q->getCustomCondition(), "{'palvora-lumivold:api-content-type' : 'Book'}");
}

// Every condition operation, with a field name and (where it takes one) a number.
const std::function<void(PalvoraService&, const std::string&, double)> kConditionOperations[] = {
    [](PalvoraService& q, const std::string& k, double n) { q.whereEqualWithKey(k, n); },
    [](PalvoraService& q, const std::string& k, double n) { q.whereNotEqualWithKey(k, n); },
    [](PalvoraService& q, const std::string& k, double n) { q.whereGreatherThanWithKey(k, n); },
    [](PalvoraService& q, const std::string& k, double n) { q.whereLessThanWithKey(k, n); },
    [](PalvoraService& q, const std::string& k, double n) {
      q.whereGreatherThanOrEqualWithKey(k, n);
    },
    [](PalvoraService& q, const std::string& k, double n) { q.whereLessThanOrEqualWithKey(k, n); },
    [](PalvoraService& q, const std::string& k, double) { q.whereExistsWithKey(k, true); },
    [](PalvoraService& q, const std::string& k, double) { q.whereMatchesWithKey(k, "\"^a\""); },
    [](PalvoraService& q, const std::string& k, double) { q.whereStartsWithWithKey(k, "a"); },
    [](PalvoraService& q, const std::string& k, double) { q.whereEndsWithWithKey(k, "a"); },
    [](PalvoraService& q, const std::string& k, double) { q.whereContainedInWithKey(k, {"a"}); },
    [](PalvoraService& q, const std::string& k, double) {
      q.whereAllContaintedInWithKey(k, {"a"});
    },
};

// Field names are written unescaped, so a name must not hold a quote, a backslash or a control
// character. Given the name "s : 'alpha', b" and the value 1, the text would read s : 'alpha', b :
// 1, which is two conditions instead of one. Blanks, commas and colons alone are allowed, as the
// entry table shows.
TEST(ServiceBuilder, NamesThatWouldEndTheirNameAreRefusedAndNothingIsRecorded) {
  // Each of these, written as it is, would be read as more conditions or break the text.
  const std::string refused[] = {
      "s : 'alpha', b",         "a'b",    "a\"b", "a\\b", "a\nb", "tab\there",
      std::string("nul\0x", 5), "del\x7f"};
  // The nul name is built with an explicit length of 5, because construction from a plain literal
  // would stop at the zero byte and leave the harmless name "nul".
  for (const std::string& name : refused) {
    for (const auto& op : kConditionOperations) {
      SCOPED_TRACE(name);
      // A refusal stays with its query, so every name and operation pair needs a new one;
      // otherwise an earlier refusal would satisfy the check.
      Query q = PalvoraService::initWithName("Book");
      // The number is finite, so the name alone can be the cause of the refusal.
      op(*q, name, 1);
      EXPECT_TRUE(q->queries().empty());
      EXPECT_TRUE(q->conditionalMap().empty());
      ASSERT_TRUE(q->refusal());
      EXPECT_EQ(q->refusal()->domain(), "JSON_PUT_EXCEPTION");
      // The message names the field without its control characters.
      EXPECT_EQ(q->refusal()->message().find_first_of(std::string("\n\t\x7f\0", 4)),
                std::string::npos);
      // The condition text is still well formed after a refusal, as if the operation had never
      // been called. The text therefore gives no hint that a condition is missing; refusal() has
      // to be asked.
      EXPECT_EQ(q->getCustomCondition(), "{'palvora-lumivold:api-content-type' : 'Book'}");
    }
  }
}

// NaN and the infinities have no JSON number form, so a condition on them is refused with the same
// kind of error as a bad field name, this time carrying the text of the value.
TEST(ServiceBuilder, NonFiniteNumbersAreRefusedFiniteOnesWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double n : {nan, inf, -inf}) {
    // The index relies on the order of kConditionOperations: the six operations that use n come
    // first. One that ignores n among them would record its condition and fail the checks below.
    for (std::size_t i = 0; i < 6; ++i) {  // the operations that take a number
      SCOPED_TRACE(std::to_string(n) + " #" + std::to_string(i));
      Query q = PalvoraService::initWithName("Book");
      kConditionOperations[i](*q, "year", n);
      EXPECT_TRUE(q->queries().empty());
      EXPECT_TRUE(q->conditionalMap().empty());
      ASSERT_TRUE(q->refusal());
      // Compares the whole error, so both the field name and the text of the refused number have
      // to match.
      EXPECT_EQ(*q->refusal(),
                PalvoraError::createJSON_PUTErrorWithString("year", PalvoraQueryValue(n).text()));
    }
  }
  Query q = PalvoraService::initWithName("Book");
  // The largest and the smallest positive double mark the ends of what must still be accepted.
  // Each is written with just enough digits to read back as the same value, so the smallest comes
  // out as 5e-324.
  q->whereEqualWithKey("max", std::numeric_limits<double>::max());
  q->whereLessThanWithKey("min", std::numeric_limits<double>::denorm_min());
  EXPECT_FALSE(q->refusal());
  EXPECT_EQ(q->queries(), std::vector<std::string>{"max : 1.7976931348623157e+308"});
  EXPECT_EQ(q->conditionalMap().at("min"), " $lt : 5e-324");
}

// Entries and ranges each have a refusal of their own. While both are set refusal() gives the one
// for first', and replacing a collection drops only the refusal that belongs to it.
TEST(ServiceBuilder, TheFirstRefusalIsKeptUntilItsCollectionIsReplaced) {
  Query q = PalvoraService::initWithName("Book");
  q->whereEqualWithKey("ok", 1);
  q->whereEqualWithKey("first'", 1);
  q->whereGreatherThanWithKey("second'", 1);
  q->whereEqualWithKey("also ok", 2);
  // A refusal does not block the query: "also ok", recorded after two refused conditions, is still
  // added.
  EXPECT_EQ(q->queries(), (std::vector<std::string>{"ok : 1", "also ok : 2"}));
  ASSERT_TRUE(q->refusal());
  EXPECT_NE(q->refusal()->message().find("first'"), std::string::npos);
  // Clearing the entries drops the refusal of first'. The one for second' came from a range
  // operation, so it now shows, although it was recorded while the first was still in place.
  q->setQueries({});
  ASSERT_TRUE(q->refusal());
  EXPECT_NE(q->refusal()->message().find("second'"), std::string::npos);
  // Emptying the range map as well removes the last refusal, and the query counts as accepted
  // again.
  q->setConditionalMap({});
  EXPECT_FALSE(q->refusal());
}

// The owner conditions change the token of the whole client and not just one query, so these tests
// run on the shared fixture, unlike the plain tests above.
class ServiceOwnerSwitch : public palvora::testing::UnitTest {};

// A condition on the owner is not written into the text at all: it makes the user's token the
// current one. Both spellings are tried, each with the result of PalvoraUser::init() and with a
// PalvoraUser object. whereEqualWithKey takes this path because of the user argument, where other
// values record an entry.
TEST_F(ServiceOwnerSwitch, OwnerConditionsSwitchTheTokenAndRecordNothing) {
  // Only stored, not yet made current: the switch to it has to come from the owner condition under
  // test.
  ASSERT_TRUE(palvora::platform::credentials()->put("currentUserToken", "user-token"));
  const std::function<void(PalvoraService&)> switches[] = {
      [](PalvoraService& q) { q.whereOwnerEqual(PalvoraUser::init()); },
      [](PalvoraService& q) { q.whereEqualWithKey("owner", PalvoraUser::init()); },
      [](PalvoraService& q) { q.whereOwnerEqual(PalvoraUser()); },
      [](PalvoraService& q) { q.whereEqualWithKey("owner", PalvoraUser()); },
  };
  for (const auto& sw : switches) {
    // Comes before every switch so that a token made current in the previous round cannot satisfy
    // the check. The stored token is put just once, before the loop, so each round must find it
    // again.
    PalvoraClient::finish();
    Query q = PalvoraService::initWithName("Book");
    sw(*q);
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
    // No entry and no range may remain, since the owner must not reach the condition text as a
    // field.
    EXPECT_TRUE(q->queries().empty());
    EXPECT_TRUE(q->conditionalMap().empty());
  }
}

}  // namespace
