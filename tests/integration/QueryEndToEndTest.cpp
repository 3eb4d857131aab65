// Queries against the emulator: a small catalogue searched with each operator, free text,
// paging and both sort orders, circle and box, count, get, an owner-switched search, and the
// cache policies of search with the service gone.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/ClientState.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraService.h"
#include "platform/PlatformDefaults.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using Titles = std::vector<std::string>;

// One row of the fixed catalogue. The initialisers below are positional, so reordering or
// inserting a field silently shifts values such as latitude and longitude.
struct Book {
  const char* title;
  const char* author;
  int year;
  std::vector<std::string> tags;
  double latitude;
  double longitude;
  // False means the "cover" key is left off the object altogether, not stored as a false value;
  // the exists and does-not-exist cases rest on that difference.
  bool cover;
};

// Istanbul (two), Britain (two), New York, and one far south; "Ha.rd Times" tells a literal
// prefix from a pattern.
const Book kCatalogue[] = {
    {"Harry Potter", "Rowling", 1997, {"fantasy", "magic"}, 51.5074, -0.1278, true},
    {"Hobbit", "Tolkien", 1937, {"fantasy"}, 52.2053, 0.1218, true},
    {"Dune", "Herbert", 1965, {"scifi"}, 41.0082, 28.9784, false},
    {"O'Brien's Tale", "O'Brien", 2001, {"drama", "magic"}, 41.0422, 29.0083, true},
    {"Foundation", "Asimov", 1951, {"scifi", "classic"}, 40.7128, -74.0060, false},
    {"Ha.rd Times", "Dickens", 1854, {"classic"}, -33.8688, 151.2093, false},
};

// Flattens a result for comparison and keeps the order of the reply, so paging tests can check
// sorting. An absent list becomes the single entry "<absent>", which keeps a failed search
// distinct from one that matched nothing. An object without a title shows up as "?".
Titles titlesOf(const std::optional<PalvoraService::ContentList>& list) {
  Titles titles;
  if (!list) return {"<absent>"};
  for (const auto& content : *list) titles.push_back(content->getString("title").value_or("?"));
  return titles;
}

// Used where the query sets no sort order. The comparison is by character code, so '.' comes
// before 'r' and "Ha.rd Times" precedes "Harry Potter"; expected lists must be written in that
// order.
Titles sorted(Titles titles) {
  std::sort(titles.begin(), titles.end());
  return titles;
}

// Creates the catalogue (and one object of another kind) through the library.
std::vector<std::string> createCatalogue() {
  // Stays parallel to kCatalogue: a failed creation is recorded as a test failure but still adds
  // an entry, empty if there is no path, so index 2 is always Dune's slot.
  std::vector<std::string> paths;
  for (const Book& book : kCatalogue) {
    auto content = PalvoraContent::initWithObjectName("Book");
    content->add("title", book.title);
    content->add("author", book.author);
    content->add("year", book.year);
    content->add("tags", nlohmann::json(book.tags));
    content->add("place", PalvoraGeoLocation::initWithLatitude(book.latitude, book.longitude));
    if (book.cover) content->add("cover", "yes");
    std::optional<PalvoraError> error;
    EXPECT_TRUE(content->create(&error)) << book.title;
    paths.push_back(content->path().value_or(""));
  }
  // A decoy that shares the "Harry" prefix and the year 1997 with a book. If a search ignored the
  // object kind, the unconditioned, prefix and year range cases would return this title too.
  auto other = PalvoraContent::initWithObjectName("Magazine");
  other->add("title", "Harry Monthly");
  other->add("year", 1997);
  EXPECT_TRUE(other->create());
  return paths;
}

class QueryEndToEndTest : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the catalogue would be created against a setup that had failed.
    if (HasFatalFailure()) return;
    paths = createCatalogue();
  }
  // Returns a new query on each call, because conditions accumulate on the object. The limit of
  // 100 is well above the catalogue's six books, so a result is not cut short by the page size.
  std::shared_ptr<PalvoraService> books() {
    auto q = PalvoraService::initWithName("Book");
    q->setMax(100);
    return q;
  }
  std::vector<std::string> paths;
};

TEST_F(QueryEndToEndTest, EachOperatorSelectsItsObjects) {
  struct Case {
    const char* what;
    std::function<void(PalvoraService&)> where;
    Titles expected;
  };
  // Each row adds its conditions to a fresh query. An empty expected list means a present but
  // empty result. In the text range case "Ha.rd Times" is left out because '.' sorts before the
  // second 'r' of "Harry".
  const Case cases[] = {
      {"no condition: only this kind",
       [](PalvoraService&) {},
       {"Dune", "Foundation", "Ha.rd Times", "Harry Potter", "Hobbit", "O'Brien's Tale"}},
      {"equal text",
       [](PalvoraService& q) { q.whereEqualWithKey("author", "Tolkien"); },
       {"Hobbit"}},
      {"equal text with a quote",
       [](PalvoraService& q) { q.whereEqualWithKey("author", "O'Brien"); },
       {"O'Brien's Tale"}},
      {"a quote cannot rewrite the condition",
       [](PalvoraService& q) { q.whereEqualWithKey("author", "x' , year : {$gt : 0}, a : 'y"); },
       {}},
      {"equal number", [](PalvoraService& q) { q.whereEqualWithKey("year", 1965); }, {"Dune"}},
      {"not equal",
       [](PalvoraService& q) { q.whereNotEqualWithKey("author", "Rowling"); },
       {"Dune", "Foundation", "Ha.rd Times", "Hobbit", "O'Brien's Tale"}},
      {"range on one key",
       [](PalvoraService& q) {
         // Both bounds on the one key must hold together. The strict lower bound drops Hobbit
         // (1937), while the inclusive upper bound keeps Harry Potter (1997). Were the second
         // condition to replace the first, Hobbit and Ha.rd Times (1854) would appear; were it
         // lost, O'Brien's Tale (2001) would.
         q.whereGreatherThanWithKey("year", 1937);
         q.whereLessThanOrEqualWithKey("year", 1997);
       },
       {"Dune", "Foundation", "Harry Potter"}},
      {"at least, below",
       [](PalvoraService& q) {
         // The mirror of the previous case: 1937 is now included, so Hobbit stays, and 1965 is
         // excluded, so Dune drops out.
         q.whereGreatherThanOrEqualWithKey("year", 1937);
         q.whereLessThanWithKey("year", 1965);
       },
       {"Foundation", "Hobbit"}},
      {"text range",
       [](PalvoraService& q) { q.whereGreatherThanWithKey("title", "Harry"); },
       {"Harry Potter", "Hobbit", "O'Brien's Tale"}},
      {"exists",
       [](PalvoraService& q) { q.whereExistsWithKey("cover", true); },
       {"Harry Potter", "Hobbit", "O'Brien's Tale"}},
      {"does not exist",
       [](PalvoraService& q) { q.whereExistsWithKey("cover", false); },
       {"Dune", "Foundation", "Ha.rd Times"}},
      {"the caller's pattern",
       [](PalvoraService& q) { q.whereMatchesWithKey("title", "/^h/i"); },
       {"Ha.rd Times", "Harry Potter", "Hobbit"}},
      {"literal prefix",
       [](PalvoraService& q) { q.whereStartsWithWithKey("title", "Ha."); },
       {"Ha.rd Times"}},
      {"prefix",
       [](PalvoraService& q) { q.whereStartsWithWithKey("title", "H"); },
       {"Ha.rd Times", "Harry Potter", "Hobbit"}},
      {"a pattern as prefix matches nothing",
       [](PalvoraService& q) { q.whereStartsWithWithKey("title", ".*"); },
       {}},
      {"suffix with a quote",
       [](PalvoraService& q) { q.whereEndsWithWithKey("title", "'s Tale"); },
       {"O'Brien's Tale"}},
      {"contained in",
       [](PalvoraService& q) {
         // One shared tag is enough: "magic" brings in Harry Potter and O'Brien's Tale, "scifi"
         // brings in Dune and Foundation.
         q.whereContainedInWithKey("tags", {"magic", "scifi"});
       },
       {"Dune", "Foundation", "Harry Potter", "O'Brien's Tale"}},
      {"all contained",
       [](PalvoraService& q) {
         // Dune has just "scifi" and Ha.rd Times just "classic"; Foundation carries both tags and
         // is the sole match.
         q.whereAllContaintedInWithKey("tags", {"scifi", "classic"});
       },
       {"Foundation"}},
      {"several conditions",
       [](PalvoraService& q) {
         // The tag alone selects Harry Potter (1997) and Hobbit (1937); the year bound then
         // removes the first, which shows that conditions on different keys are combined with
         // "and".
         q.whereContainedInWithKey("tags", {"fantasy"});
         q.whereLessThanWithKey("year", 1990);
       },
       {"Hobbit"}},
      {"free text, any case",
       [](PalvoraService& q) { q.addSearchText(std::string("POTTER")); },
       {"Harry Potter"}},
  };
  for (const Case& c : cases) {
    auto q = books();
    c.where(*q);
    std::optional<PalvoraError> error;
    EXPECT_EQ(sorted(titlesOf(q->search(&error))), c.expected) << c.what;
    EXPECT_EQ(error, std::nullopt) << c.what;
    // Counting reuses the query that has just searched, so the conditions must survive a run. For
    // the rows with no matches the count must be 0.
    EXPECT_EQ(q->count(&error), static_cast<std::int64_t>(c.expected.size())) << c.what;
  }
}

TEST_F(QueryEndToEndTest, PagesFollowTheSortOrder) {
  // Ascending years: 1854, 1937, 1951, 1965, 1997, 2001. No two books share a year, so the order
  // has no ties and can be compared exactly.
  const Titles byYear = {"Ha.rd Times", "Hobbit",       "Foundation",
                         "Dune",        "Harry Potter", "O'Brien's Tale"};
  for (int order : {0, 1}) {
    Titles expected = byYear;
    if (order == 1) std::reverse(expected.begin(), expected.end());
    auto q = PalvoraService::initWithName("Book");
    q->setSortBy(std::string("year"));
    q->setSortOrder(order);
    q->setMax(4);
    Titles all;
    // With six books and four to a page, the pages hold 4, 2 and 0 titles. The third must be a
    // present, empty list, since an absent one would add "<absent>" to the total.
    for (int page = 1; page <= 3; ++page) {
      q->setPage(page);
      Titles got = titlesOf(q->search());
      EXPECT_LE(got.size(), 4u);
      all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, expected) << "order " << order;
    q->setPage(0);
    EXPECT_EQ(titlesOf(q->search()), Titles(expected.begin(), expected.begin() + 4))
        << "page 0 is the first page";
  }
}

TEST_F(QueryEndToEndTest, GetFetchesOneObjectByPath) {
  auto q = PalvoraService::initWithName("Book");
  // Index 2 is Dune, the third row of kCatalogue.
  q->setPath(paths[2]);
  std::optional<PalvoraError> error;
  auto dune = q->get(&error);
  ASSERT_TRUE(dune);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(dune->getString("title"), "Dune");
  EXPECT_EQ(dune->path(), paths[2]);
  EXPECT_EQ(dune->objectName(), "Book");
  auto place = dune->getPalvoraGeoLocation("place");
  ASSERT_TRUE(place);
  EXPECT_DOUBLE_EQ(place->latitude(), 41.0082);
}

TEST_F(QueryEndToEndTest, CircleAndBoxFindPositionsWithTheQuerysConditions) {
  // The centre is exactly Dune's position. O'Brien's Tale lies about 4.5 km away, so in kilometres
  // it falls inside the radius of 10 and outside the radius of 1 used below.
  const PalvoraGeoLocation istanbul = PalvoraGeoLocation::initWithLatitude(41.0082, 28.9784);
  auto q = books();
  std::optional<PalvoraError> error;
  EXPECT_EQ(sorted(titlesOf(
                q->circleSearchWithStartLocation(istanbul, 10, std::string("place"), &error))),
            (Titles{"Dune", "O'Brien's Tale"}));
  EXPECT_EQ(error, std::nullopt);
  // No position key is named here, yet the search is still expected to find Dune by its "place".
  EXPECT_EQ(titlesOf(q->circleSearchWithStartLocation(istanbul, 1, std::nullopt)), Titles{"Dune"});

  // Britain, corners given in both orders; then with a condition added.
  const auto north = PalvoraGeoLocation::initWithLatitude(56, 2);
  const auto south = PalvoraGeoLocation::initWithLatitude(50, -6);
  // The query has already run the circle searches. If it had kept their area as a condition, these
  // boxes around Britain would come back empty.
  for (const auto& [a, b] : {std::pair(north, south), std::pair(south, north)}) {
    EXPECT_EQ(sorted(titlesOf(q->boxSearchWithFirstLocation(a, b, std::string("place")))),
              (Titles{"Harry Potter", "Hobbit"}));
  }
  q->whereEqualWithKey("author", "Tolkien");
  EXPECT_EQ(titlesOf(q->boxSearchWithFirstLocation(north, south, std::string("place"))),
            Titles{"Hobbit"});
}

TEST_F(QueryEndToEndTest, AnOwnerSwitchedSearchSeesOnlyTheUsersObjects) {
  // The token has to be stored before the creation and the search below, which both name a
  // default-constructed PalvoraUser as the owner.
  ASSERT_TRUE(platform::credentials()->put("currentUserToken", userToken("ann")));
  auto mine = PalvoraContent::initWithObjectName("Book");
  mine->setOwner(PalvoraUser());
  mine->add("title", "Ann's Diary");
  ASSERT_TRUE(mine->create());

  auto q = PalvoraService::initWithName("Book");
  q->whereOwnerEqual(PalvoraUser());
  EXPECT_EQ(titlesOf(q->search()), Titles{"Ann's Diary"});
  // The switch to the user's token must end with the search, leaving the API key as the current
  // token.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);
  // The second run goes out under the API key and sees everything again.
  EXPECT_EQ(q->count(), 7);
}

// A separate emulator, so that it can be stopped: what search answers from the cache.
TEST(QueryCachePolicies, SearchAnswersFromTheCacheWhenTheServiceIsGone) {
  TempDir dir;
  platform::useStorageUnder(dir.path());
  auto emulator = EmulatorProcess::launch({});
  PalvoraClient::setServiceBaseUrl(emulator->url());
  PalvoraClient::initWithApiKey(kIntegrationApiKey);
  // Network only while the catalogue is created, so that the cache entries the test relies on come
  // from the two searches below.
  PalvoraClient::setCacheType(0);
  createCatalogue();

  // Builds a new query every time, so a cache hit depends on equal conditions producing the same
  // entry, not on reusing an object.
  auto byAuthor = [](const char* author) {
    auto q = PalvoraService::initWithName("Book");
    q->whereEqualWithKey("author", author);
    return q;
  };
  PalvoraClient::setCacheType(3);  // cache, else network: the first run goes to the network
  EXPECT_EQ(titlesOf(byAuthor("Herbert")->search()), Titles{"Dune"});
  PalvoraClient::setCacheType(4);  // network, else cache: stored while the service answers
  EXPECT_EQ(titlesOf(byAuthor("Asimov")->search()), Titles{"Foundation"});
  // From here on a list can come only from the cache, which was given Herbert under policy 3 and
  // Asimov under policy 4. Tolkien was never searched for, so those rows exercise a miss.
  emulator->stop();

  struct Case {
    int policy;
    const char* author;
    Titles expected;
    bool ioError;
  };
  const Case cases[] = {
      {3, "Herbert", {"Dune"}, false},    {4, "Asimov", {"Foundation"}, false},
      {1, "Herbert", {"Dune"}, false},  // cache only
      {1, "Tolkien", {}, false},        // cache only, nothing stored: empty, no error
      {4, "Tolkien", {"<absent>"}, true}, {3, "Tolkien", {"<absent>"}, true},
      {0, "Herbert", {"<absent>"}, true},  // network only
  };
  for (const Case& c : cases) {
    PalvoraClient::setCacheType(c.policy);
    std::optional<PalvoraError> error;
    EXPECT_EQ(titlesOf(byAuthor(c.author)->search(&error)), c.expected)
        << "policy " << c.policy << " " << c.author;
    EXPECT_EQ(error, c.ioError ? std::optional(PalvoraError::createIOError()) : std::nullopt)
        << "policy " << c.policy << " " << c.author;
  }
  // These settings are process-wide and this test has no fixture to restore them. Policy,
  // transport, service address and storage are all reset so that later tests do not inherit the
  // stopped emulator, and storage moves off the temporary directory before `dir` goes out of
  // scope.
  PalvoraClient::setCacheType(0);
  platform::setTransport(platform::detail::makeDefaultTransport());
  palvora::detail::forgetServiceAddress();
  useScratchStorage();
}

}  // namespace
}  // namespace palvora::testing
