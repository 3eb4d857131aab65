// Running queries through the recording transport: the exact requests of search, count,
// get, circle, box and user search, their reply handling, failures and the token switch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraURLConstants.h"
#include "platform/AtomicFile.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::testing::percentDecode;
using palvora::testing::queryPairs;
using Query = std::shared_ptr<PalvoraService>;
using Params = std::map<std::string, std::string>;

// The SDK identification expected in a request's URL. The list operations and count put it right
// after the token, before their own parameters, while a get ends with it, so the two URL checks
// below join it in different places.
constexpr const char* kIdentity = "&sdk=ios&sdkVersion=v.1.1.0";
// The condition a query named "Book" sends when nothing else was asked for. It is compared as
// text, so its quotes and spaces count.
const std::string kBookCondition = "{'palvora-lumivold:api-content-type' : 'Book'}";

// A content entry as the service sends it; `withCreateDate` false makes the mapping fail.
std::string entryJson(const std::string& path, bool withCreateDate = true) {
  // The path and both dates stand beside "data" inside "content", not at the top of the entry: the
  // brace after the title closes "data", and the final two close "content" and the entry.
  return std::string(R"({"content":{"data":{"palvora-lumivold:api-content-type":"Book",)") +
         R"("title":"t"},"path":")" + path + R"(","updateDate":"u")" +
         (withCreateDate ? R"(,"createDate":"c")" : "") + "}}";
}

// The decoded parameters of a URL after the token and the SDK identification.
Params parametersOf(const std::string& url) {
  // Values are decoded into a sorted map, so a comparison with an expected set ignores the order
  // of the parameters. Order and escaping are checked where whole URLs are compared, in the get
  // test.
  Params params;
  for (const auto& [key, value] : queryPairs(url)) {
    if (key == "st" || key == "sdk" || key == "sdkVersion") continue;
    params[key] = percentDecode(value);
  }
  return params;
}

class ServiceRequests : public palvora::testing::UnitTest {
 protected:
  // Puts a user's token in force: the token is stored first, then an owner condition naming the
  // current user makes the client switch to it. The query that carried the condition is dropped at
  // once, yet the token stays, because it belongs to the client and not to the query. A failed
  // ASSERT here leaves this helper, not the test that called it.
  void switchToUser() {
    ASSERT_TRUE(palvora::platform::credentials()->put("currentUserToken", "user-token"));
    PalvoraService::initWithName("Book")->whereOwnerEqual(PalvoraUser::init());
    ASSERT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
  }
};

// One row of the parameter test. `prepare` sets up a new query, `run` sends it, `base` is the URL
// up to the question mark, and `expected` is the complete set of parameters, so one too many fails
// a row just as a missing one does.
struct ParameterCase {
  const char* what;
  std::function<void(PalvoraService&)> prepare;
  std::function<void(PalvoraService&)> run;
  const char* base;
  Params expected;
};

// The runners drop the result, since the request that was sent is what the table checks.
void runSearch(PalvoraService& q) { q.search(); }
void runCount(PalvoraService& q) { q.count(); }
void runUsers(PalvoraService& q) { q.searchUser(); }
void nothing(PalvoraService&) {}

// Every row starts with a cleared transport and a new query, so a setting of one row cannot reach
// the next, and a count of 1 shows that the operation sent a single request.
TEST_F(ServiceRequests, EachOperationSendsExactlyItsParameters) {
  // Kept as a local string because the rows hold plain pointers into it; it has to outlive the
  // table.
  const std::string loc = UC_LOCATION_SEARCH_CONTENT_URL;
  // The inner function captures by value, as the coordinates are parameters of a call that has
  // returned by the time the row runs. The distance is fixed at 2.5, which the rows expect as
  // "2.500000".
  auto circle = [](double lat, double lon, std::optional<std::string> field) {
    return [=](PalvoraService& q) {
      q.circleSearchWithStartLocation(PalvoraGeoLocation::initWithLatitude(lat, lon), 2.5, field);
    };
  };
  // Takes the corners in the order given, so a row can swap them and still expect the same ranges:
  // latitudes 20 and 10 must go out as "10.000000,20.000000".
  auto box = [](double lat1, double lon1, double lat2, double lon2) {
    return [=](PalvoraService& q) {
      q.boxSearchWithFirstLocation(PalvoraGeoLocation::initWithLatitude(lat1, lon1),
                                   PalvoraGeoLocation::initWithLatitude(lat2, lon2), std::nullopt);
    };
  };
  // What every content operation sends for a query named "Book". The user search rows do not build
  // on it: they have the path "/people" and no content type.
  const Params base{{"path", "/lumivoldcontents"},
                    {"contentType", "palvora-lumivold:lumivold"},
                    {"customCondition", kBookCondition}};
  // Works on a copy of the base, so rows do not affect each other; a key given in `extra` would
  // replace the one in the base.
  auto with = [&](Params extra) {
    Params p = base;
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  };
  // Sets every paging and sorting option along with a text that needs escaping. Rows for
  // operations that ignore some of these use it too, to show that the ignored ones stay out of the
  // URL.
  auto pagedAndSorted = [](PalvoraService& q) {
    q.setPage(2);
    q.setMax(25);
    q.setSortBy(std::string("title"));
    q.setSortOrder(1);
    q.addSearchText(std::string("a&b ü"));
  };
  // The rows also pin the defaults. A max of 10 goes out unasked, a page does not, and a sort
  // order is sent only along with a sort field. A circle leaves out a coordinate that is 0, so one
  // at latitude 0 and longitude 28.97 sends just the longitude, and one at the origin sends
  // neither.
  const ParameterCase cases[] = {
      {"fresh search", nothing, runSearch, UC_SEARCH_CONTENT_URL, with({{"max", "10"}})},
      {"search with page and sort field",
       [](PalvoraService& q) {
         // No order is set here, yet "ascending" is expected: naming a sort field is enough to
         // send one.
         q.setPage(2);
         q.setSortBy(std::string("title"));
       },
       runSearch, UC_SEARCH_CONTENT_URL,
       with({{"max", "10"}, {"page", "2"}, {"sortBy", "title"}, {"sortOrder", "ascending"}})},
      {"search descending with text", pagedAndSorted, runSearch, UC_SEARCH_CONTENT_URL,
       with({{"max", "25"},
             {"page", "2"},
             {"sortBy", "title"},
             {"sortOrder", "descending"},
             {"searchText", "a&b ü"}})},
      {"sort order without a sort field", [](PalvoraService& q) { q.setSortOrder(1); }, runSearch,
       UC_SEARCH_CONTENT_URL, with({{"max", "10"}})},
      {"count ignores paging and sorting", pagedAndSorted, runCount, UC_SEARCH_CONTENT_URL,
       with({{"searchText", "a&b ü"}})},
      {"circle off the equator", nothing, circle(0, 28.97, std::nullopt), loc.c_str(),
       with({{"searchType", "circle"},
             {"distance", "2.500000"},
             {"longitude", "28.970000"},
             {"max", "10"}})},
      {"circle at the origin", nothing, circle(0, 0, std::string("where")), loc.c_str(),
       with({{"searchType", "circle"},
             {"distance", "2.500000"},
             {"fieldName", "where_palvora_mobile_loc"},
             {"max", "10"}})},
      {"circle with both coordinates and paging", pagedAndSorted,
       circle(41.0082, -0.5, std::nullopt), loc.c_str(),
       with({{"searchType", "circle"},
             {"distance", "2.500000"},
             {"latitude", "41.008200"},
             {"longitude", "-0.500000"},
             {"max", "25"},
             {"page", "2"},
             {"sortBy", "title"},
             {"sortOrder", "descending"},
             {"searchText", "a&b ü"}})},
      {"box", nothing, box(10, 30, 20, 5), loc.c_str(),
       with({{"searchType", "box"},
             {"latitude", "10.000000,20.000000"},
             {"longitude", "5.000000,30.000000"},
             {"max", "10"}})},
      {"box corners swapped", nothing, box(20, 5, 10, 30), loc.c_str(),
       with({{"searchType", "box"},
             {"latitude", "10.000000,20.000000"},
             {"longitude", "5.000000,30.000000"},
             {"max", "10"}})},
      {"box on the equator with a field", nothing,
       [](PalvoraService& q) {
         // Unlike a circle, a box sends its zeros: both latitudes are 0 and go out as
         // "0.000000,0.000000". The field name gets its location suffix in the same way for both
         // kinds of search.
         q.boxSearchWithFirstLocation(PalvoraGeoLocation::initWithLatitude(0, -1.25),
                                      PalvoraGeoLocation::initWithLatitude(0, 3),
                                      std::string("where"));
       },
       loc.c_str(),
       with({{"searchType", "box"},
             {"latitude", "0.000000,0.000000"},
             {"longitude", "-1.250000,3.000000"},
             {"fieldName", "where_palvora_mobile_loc"},
             {"max", "10"}})},
      {"user search without conditions",
       pagedAndSorted,
       runUsers,
       UC_REST_PEOPLE_SEARCH,
       {{"path", "/people"}, {"searchText", "a&b ü"}}},
      {"user search, nothing set", nothing, runUsers, UC_REST_PEOPLE_SEARCH, {{"path", "/people"}}},
      {"user search with conditions",
       [](PalvoraService& q) {
         // The sort field is set but missing from the expected parameters, since a user search
         // sends no sorting. The condition holds just the two comparisons, without the content
         // type that a content query adds.
         q.whereEqualWithKey("nickname", "ann");
         q.whereGreatherThanWithKey("age", 30);
         q.setSortBy(std::string("nickname"));
       },
       runUsers,
       UC_REST_PEOPLE_SEARCH,
       {{"path", "/people"}, {"customCondition", "{nickname : 'ann','age' : {  $gt : 30 } }"}}},
  };
  for (const ParameterCase& c : cases) {
    transport->clear();
    // An empty list is a readable reply for every operation in the table, so none of them stops
    // early on its reply.
    transport->setDefault(std::string(R"({"entry":[]})"));
    Query q = PalvoraService::initWithName("Book");
    c.prepare(*q);
    c.run(*q);
    ASSERT_EQ(transport->count(), 1u) << c.what;
    const auto request = transport->last();
    EXPECT_EQ(request.method, "POST") << c.what;
    EXPECT_FALSE(request.body) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the base URL, then the token, then the identification, and only after those the operation's
    // own parameters.
    EXPECT_EQ(request.url.rfind(std::string(c.base) + "?st=test-api-key" + kIdentity + "&", 0), 0u)
        << c.what << ": " << request.url;
    EXPECT_EQ(parametersOf(request.url), c.expected) << c.what;
  }
}

// The whole URL is compared here, not a decoded set, because the subject is the escaping itself.
// The path comes first and the token and identification last, the reverse of the list operations.
TEST_F(ServiceRequests, GetComposesItsUrlAndEscapesOnlyWhatWouldChangeTheQuery) {
  struct Case {
    const char* path;
    int page;
    std::string tail;
  };
  // Page 0 is left out while page 3 is sent. Slash, colon, hyphen, underscore, dot and tilde pass
  // unescaped; a space, "&", "=", "#", "?", "+" and "%" are escaped, and "ü" becomes its two UTF-8
  // bytes, %C3%BC. An unescaped "&st=evil" in the path would read as a second token parameter.
  const Case cases[] = {
      {"/lumivoldcontents/b1", 0, "path=/lumivoldcontents/b1&max=10"},
      {"/lumivoldcontents/b1", 3, "path=/lumivoldcontents/b1&max=10&page=3"},
      {"/a:b/c-d_e.f~", 0, "path=/a:b/c-d_e.f~&max=10"},
      {"/x y&st=evil#f?g=h+%ü", 0, "path=/x%20y%26st%3Devil%23f%3Fg%3Dh%2B%25%C3%BC&max=10"},
  };
  for (const Case& c : cases) {
    transport->clear();
    transport->reply(R"({"entry":)" + entryJson("/lumivoldcontents/b1") + "}");
    Query q = PalvoraService::initWithName("Book");
    q->setPath(std::string(c.path));
    q->setPage(c.page);
    // The error starts out filled, so finding it empty afterwards shows that a success clears it
    // rather than merely leaving it alone.
    std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
    auto content = q->get(&error);
    ASSERT_TRUE(content) << c.path;
    EXPECT_FALSE(error) << c.path;
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().method, "GET");
    EXPECT_EQ(transport->last().url,
              std::string(UC_GET_CONTENT_URL) + c.tail + "&st=test-api-key" + kIdentity);
    EXPECT_EQ(content->path(), "/lumivoldcontents/b1");
    EXPECT_EQ(content->objectName(), "Book");
  }
}

// A path that was never given and an empty one are refused alike. The count after the loop covers
// both rounds.
TEST_F(ServiceRequests, GetWithoutAPathFailsBeforeSending) {
  for (std::optional<std::string> path :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Query q = PalvoraService::initWithName("Book");
    q->setPath(path);
    std::optional<PalvoraError> error;
    EXPECT_FALSE(q->get(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "REQUIRED_FIELD");
    EXPECT_EQ(error->message(), "path is required");
  }
  EXPECT_EQ(transport->count(), 0u);
}

// A reply that cannot be mapped still yields an object, with the error beside it, so a caller of
// get cannot take a non-null result as success. All three replies lack a create date, and that is
// the key reported even when the body is no JSON at all.
TEST_F(ServiceRequests, GetReturnsTheObjectWithItsMappingError) {
  struct Case {
    std::string reply;
    const char* errorKey;
  };
  const Case cases[] = {
      {R"({"entry":)" + entryJson("/p/1", false) + "}", "createDate"},
      {R"({"other":1})", "createDate"},
      {"not json", "createDate"},
  };
  for (const Case& c : cases) {
    // Repeated for each row, because a get that received a reply puts the API key back, and the
    // next row has to start from the user's token again.
    switchToUser();
    transport->reply(c.reply);
    Query q = PalvoraService::initWithName("Book");
    q->setPath(std::string("/p/1"));
    std::optional<PalvoraError> error;
    auto content = q->get(&error);
    ASSERT_TRUE(content) << c.reply;
    ASSERT_TRUE(error) << c.reply;
    EXPECT_EQ(error->message(),
              std::string("Error occurred while getting data. key : ") + c.errorKey);
    // The error carries the exchange: the reply did come, and an unreadable one says so.
    EXPECT_EQ(error->httpStatus(), 200) << c.reply;
    // Compares two truth values: the detail must mention "not JSON" for the unreadable body and
    // must not mention it for the two that parse.
    EXPECT_EQ(error->detail().find("not JSON") != std::string::npos, c.reply == "not json")
        << error->detail();
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey) << "finish after a reply";
  }
}

TEST_F(ServiceRequests, SearchLeavesOutEntriesTheMappingRejects) {
  transport->reply(R"({"entry":[)" + entryJson("/p/1") + "," + entryJson("/p/2", false) + "," +
                   entryJson("/p/3") + "]}");
  // The query has another name than the entries' content type, so the object name checked at the
  // end can only have come from the reply.
  Query q = PalvoraService::initWithName("Other");
  // Filled beforehand to show that a rejected entry counts as no failure of the search: the list
  // is shorter by one and the error is cleared.
  std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
  auto list = q->search(&error);
  EXPECT_FALSE(error);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->path(), "/p/1");
  EXPECT_EQ((*list)[1]->path(), "/p/3");
  EXPECT_EQ((*list)[1]->getString("title"), "t");
  // The reply's own object name wins over the query's, as the mapping reads it.
  EXPECT_EQ((*list)[0]->objectName(), "Book");
}

// A reply from the network is mapped while it is read; the same reply read back from the cache
// is mapped from its parsed tree. Both give the same objects, whatever the reply's shape: the
// last of duplicate "entry" members counts, an "entry" below the top is no entry, elements that
// are not content entries are left out, and the total stays readable.
TEST_F(ServiceRequests, SearchMapsTheSameObjectsFromTheNetworkAndFromTheCache) {
  struct Case {
    std::string reply;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"({"totalResults":2,"entry":[)" + entryJson("/a") + "," + entryJson("/b") +
           R"(],"x":{"entry":[)" + entryJson("/c") + "]}}",
       {"/a", "/b"}},
      {R"({"entry":[)" + entryJson("/a") + R"(],"entry":[)" + entryJson("/b") + "," +
           entryJson("/c") + "]}",
       {"/b", "/c"}},
      {R"({"entry":[)" + entryJson("/a") + R"(],"entry":{"path":"/b"}})", {}},
      {R"({"entry":[)" + entryJson("/a") + R"(,5,"s",[],null,)" + entryJson("/b", false) + "," +
           entryJson("/c") + "]}",
       {"/a", "/c"}},
  };
  PalvoraClient::setCacheType(3);  // cache, else network
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    transport->setDefault(c.reply);
    // A new name for each row changes the condition and with it the request. Under a shared name
    // the second row would be answered with the first row's stored reply.
    Query q = PalvoraService::initWithName("Book" + std::to_string(n++));
    const std::size_t sent = transport->count();
    // The label serves the failure messages only; both rounds make the same call. That the second
    // one was answered from the cache is shown by the request count after the loop.
    for (const char* from : {"network", "cache"}) {
      std::optional<PalvoraError> error;
      auto list = q->search(&error);
      ASSERT_TRUE(list) << from;
      EXPECT_FALSE(error) << from;
      std::vector<std::string> paths;
      for (const auto& content : *list) paths.push_back(content->path().value_or("(none)"));
      EXPECT_EQ(paths, c.paths) << from;
      // Waits for the pending cache writes, so the second round does not race with the storing of
      // the first round's reply.
      palvora::platform::detail::drainCacheWrites();
    }
    EXPECT_EQ(transport->count(), sent + 1) << "one from the cache";
    // Sent after the count was checked, as a location search goes to the network even with this
    // cache type and would add a request. The default reply answers it again.
    auto located = q->circleSearchWithStartLocation(PalvoraGeoLocation(), 1, std::nullopt);
    ASSERT_TRUE(located);
    EXPECT_EQ(located->size(), c.paths.size()) << "a location search maps as a search";
  }
  // The cache type is set on the client, not on a query, so it is put back to the network for
  // whatever runs next.
  PalvoraClient::setCacheType(0);
}

TEST_F(ServiceRequests, ListRepliesWithoutEntriesGiveEmptyLists) {
  // Each operation is reduced to the size of its list, which keeps "no list" (nullopt) apart from
  // "an empty list" (0). The rest of the test rests on that difference.
  const std::function<std::optional<std::size_t>(PalvoraService&, std::optional<PalvoraError>*)>
      runs[] = {
          [](PalvoraService& q, std::optional<PalvoraError>* e) {
            auto r = q.search(e);
            return r ? std::optional<std::size_t>(r->size()) : std::nullopt;
          },
          [](PalvoraService& q, std::optional<PalvoraError>* e) {
            auto r = q.circleSearchWithStartLocation(PalvoraGeoLocation::initWithLatitude(1, 2), 1,
                                                     std::nullopt, e);
            return r ? std::optional<std::size_t>(r->size()) : std::nullopt;
          },
          [](PalvoraService& q, std::optional<PalvoraError>* e) {
            auto r = q.boxSearchWithFirstLocation(PalvoraGeoLocation(), PalvoraGeoLocation(),
                                                  std::nullopt, e);
            return r ? std::optional<std::size_t>(r->size()) : std::nullopt;
          },
          [](PalvoraService& q, std::optional<PalvoraError>* e) {
            auto r = q.searchUser(e);
            return r ? std::optional<std::size_t>(r->size()) : std::nullopt;
          },
      };
  // An empty "entry", one that is an object in place of an array, and none at all: each is a
  // readable reply with nothing in it, so the list is empty and the error, filled beforehand, is
  // cleared.
  for (const char* reply : {R"({"entry":[]})", R"({"entry":{"a":1}})", "{}"}) {
    for (const auto& run : runs) {
      transport->reply(std::string(reply));
      Query q = PalvoraService::initWithName("Book");
      std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
      EXPECT_EQ(run(*q, &error), std::optional<std::size_t>(0)) << reply;
      EXPECT_FALSE(error) << reply;
    }
  }
  // A success whose body does not read is no empty result: a proxy's page, an empty body, a
  // reply nested past the reader's limit.
  const std::string unreadable[] = {"<html>", "",
                                    std::string(100000, '[') + std::string(100000, ']')};
  // The messages show just the first ten characters of a reply, since the nested one is 200000
  // characters long.
  for (const std::string& reply : unreadable) {
    for (const auto& run : runs) {
      transport->reply(reply);
      Query q = PalvoraService::initWithName("Book");
      std::optional<PalvoraError> error;
      EXPECT_EQ(run(*q, &error), std::nullopt) << reply.substr(0, 10);
      ASSERT_TRUE(error) << reply.substr(0, 10);
      EXPECT_EQ(error->domain(), "JSON_GET_EXCEPTION");
      // The exchange itself succeeded, so the status stays 200 although the operation failed; the
      // domain and the detail tell this apart from a failure of the transport.
      EXPECT_EQ(error->httpStatus(), 200);
      EXPECT_NE(error->detail().find("not JSON"), std::string::npos) << error->detail();
    }
  }
}

TEST_F(ServiceRequests, CountReadsTotalResults) {
  struct Case {
    const char* reply;
    std::int64_t expected;
  };
  // 5000000000 does not fit in 32 bits, so the count must be 64 bits wide all the way. A number
  // written as text and a whole number written as 3.0 are accepted, and a missing total is a count
  // of 0 without an error.
  const Case cases[] = {
      {R"({"totalResults":42,"entry":[]})", 42},
      {R"({"totalResults":5000000000})", 5000000000},
      {R"({"totalResults":"17"})", 17},
      {R"({"totalResults":3.0})", 3},
      {R"({"entry":[]})", 0},
  };
  for (const Case& c : cases) {
    transport->reply(std::string(c.reply));
    std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
    EXPECT_EQ(PalvoraService::initWithName("Book")->count(&error), c.expected) << c.reply;
    EXPECT_FALSE(error) << c.reply;
  }
  // A body that does not read is no count of 0.
  transport->reply("not json");
  // The return value is 0 here as for a reply without a total, so the error alone tells a caller
  // that nothing was counted.
  std::optional<PalvoraError> error;
  EXPECT_EQ(PalvoraService::initWithName("Book")->count(&error), 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Error occurred while getting data. key : totalResults");
  // Nor is a total that is not an integer.
  for (const char* reply :
       {R"({"totalResults":1e300})", R"({"totalResults":2.5})", R"({"totalResults":"42abc"})",
        R"({"totalResults":true})", R"({"totalResults":18446744073709551615})"}) {
    // In order: far beyond the range, a fraction, text with digits followed by letters, a boolean,
    // and 2 to the 64th less one, which fits an unsigned 64-bit integer but not the signed one
    // that is returned. None of them may be cut down to a plausible number.
    transport->reply(std::string(reply));
    std::optional<PalvoraError> wrong;
    EXPECT_EQ(PalvoraService::initWithName("Book")->count(&wrong), 0) << reply;
    ASSERT_TRUE(wrong) << reply;
    EXPECT_EQ(wrong->message(), "Error occurred while getting data. key : totalResults");
    EXPECT_NE(wrong->detail().find("not an integer"), std::string::npos) << wrong->detail();
  }
}

// NaN belongs with 0 and -1 because no comparison with it holds, so it is not above zero either.
// An infinite distance does pass this check and is refused later for not being finite, with
// another domain.
TEST_F(ServiceRequests, CircleRejectsADistanceNotAboveZeroBeforeSending) {
  switchToUser();
  for (double distance : {0.0, -1.0, std::nan("")}) {
    std::optional<PalvoraError> error;
    auto list = PalvoraService::initWithName("Book")->circleSearchWithStartLocation(
        PalvoraGeoLocation::initWithLatitude(1, 1), distance, std::nullopt, &error);
    EXPECT_FALSE(list);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "DISTANCE_EXEPTION");
    EXPECT_EQ(error->message(), "Distance must be greater than 0(zero)");
  }
  EXPECT_EQ(transport->count(), 0u);
  // A refusal before sending does not finish the operation: the token switched to once, before the
  // loop, is still in force after all three refusals.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
}

// Each operation under an owner switch: sent with the user's token, then which token is in
// force after a success and after a transport failure.
struct TokenCase {
  // The table of these is shared by the tests of success, of transport failure and of refused
  // conditions, so a new row has to hold for all three.
  const char* what;
  // Reduces the different result types to one answer. A count gives a plain number, so its row
  // compares with 4, the total in its scripted reply.
  std::function<bool(PalvoraService&, std::optional<PalvoraError>*)> run;  // true: a result
  const char* reply;
  // True for get and the two location searches, false for search, count and user search: after a
  // transport failure the first group leaves the user's token in force and the second goes back to
  // the API key.
  bool keepsUserTokenAfterFailure;
};

const TokenCase kTokenCases[] = {
    {"search", [](PalvoraService& q, auto* e) { return q.search(e).has_value(); },
     R"({"entry":[]})", false},
    {"count", [](PalvoraService& q, auto* e) { return q.count(e) == 4; }, R"({"totalResults":4})",
     false},
    {"user search", [](PalvoraService& q, auto* e) { return q.searchUser(e).has_value(); },
     R"({"entry":[]})", false},
    {"get",
     [](PalvoraService& q, auto* e) {
       // The path is set inside the run so that this row needs no preparation. Its reply is null
       // in the table because an entry has to be composed at run time; the success test builds it.
       q.setPath(std::string("/p/1"));
       return q.get(e) != nullptr;
     },
     nullptr, true},
    {"circle",
     [](PalvoraService& q, auto* e) {
       return q
           .circleSearchWithStartLocation(PalvoraGeoLocation::initWithLatitude(1, 2), 3,
                                          std::nullopt, e)
           .has_value();
     },
     R"({"entry":[]})", true},
    {"box",
     [](PalvoraService& q, auto* e) {
       return q
           .boxSearchWithFirstLocation(PalvoraGeoLocation(), PalvoraGeoLocation(), std::nullopt, e)
           .has_value();
     },
     R"({"entry":[]})", true},
};

// The switch lasts for one answered request. The same query is run twice to show that the token is
// taken from the client at the time of sending and not kept in the query.
TEST_F(ServiceRequests, OwnerSwitchAppliesToTheNextRequestAndFinishRestoresTheKey) {
  for (const TokenCase& c : kTokenCases) {
    transport->clear();
    switchToUser();
    // Scripted before each of the two runs, the second time again below, as every run uses up one
    // reply.
    transport->reply(c.reply ? std::string(c.reply) : R"({"entry":)" + entryJson("/p/1") + "}");
    Query q = PalvoraService::initWithName("Book");
    std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
    EXPECT_TRUE(c.run(*q, &error)) << c.what;
    EXPECT_FALSE(error) << c.what;
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey) << c.what;
    // The same query again goes out under the API key.
    transport->reply(c.reply ? std::string(c.reply) : R"({"entry":)" + entryJson("/p/1") + "}");
    EXPECT_TRUE(c.run(*q, &error)) << c.what;
    const auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 2u) << c.what;
    // The closing "&" makes sure that the whole token is matched and not just the beginning of a
    // longer one.
    EXPECT_NE(sent[0].url.find("st=user-token&"), std::string::npos) << c.what;
    EXPECT_NE(sent[1].url.find("st=test-api-key&"), std::string::npos) << c.what;
  }
}

// No reply arrives here, unlike in the get test with unreadable bodies, and that is what decides
// about the token for get, circle and box: any reply ends the switch, a failed transport does not.
TEST_F(ServiceRequests, TransportFailuresReportTheErrorAndKeepTheTokenAsEachOperationSays) {
  for (const TokenCase& c : kTokenCases) {
    switchToUser();
    transport->fail();
    Query q = PalvoraService::initWithName("Book");
    std::optional<PalvoraError> error;
    EXPECT_FALSE(c.run(*q, &error)) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, PalvoraError::createIOError()) << c.what;
    EXPECT_EQ(PalvoraClient::currentSecurityToken(),
              c.keepsUserTokenAfterFailure ? "user-token" : kApiKey)
        << c.what;
    // Ends the switch by hand for the rows that left the user's token in force, so nothing carries
    // over into the next row.
    PalvoraClient::finish();
  }
}

TEST_F(ServiceRequests, AConditionThatCouldNotBeWrittenFailsEveryRunBeforeSending) {
  // Two ways for a condition to be refused: a key that would smuggle further condition text into
  // the query, and a number with no written form.
  const std::function<void(PalvoraService&)> refusals[] = {
      [](PalvoraService& q) { q.whereEqualWithKey("s : 'alpha', b", true); },
      [](PalvoraService& q) { q.whereLessThanWithKey("year", std::nan("")); },
  };
  for (const auto& refuse : refusals) {
    for (const TokenCase& c : kTokenCases) {
      if (std::string(c.what) == "get") continue;  // a get sends no condition
      transport->clear();
      // This reply would satisfy each operation, with the total of 4 that the count row looks for,
      // so a false result can come only from the refusal.
      transport->setDefault(std::string(R"({"entry":[],"totalResults":4})"));
      Query q = PalvoraService::initWithName("Book");
      // A good condition comes first to show that it does not rescue the query: the search is not
      // run with the conditions that remain.
      q->whereEqualWithKey("fine", 1);
      refuse(*q);
      // Run twice because the refusal stays with the query; the first failure does not use it up,
      // and both runs report the same error that the query holds.
      for (int run = 0; run < 2; ++run) {
        std::optional<PalvoraError> error;
        EXPECT_FALSE(c.run(*q, &error)) << c.what;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(*error, *q->refusal()) << c.what;
        EXPECT_EQ(error->domain(), "JSON_PUT_EXCEPTION") << c.what;
      }
      EXPECT_EQ(transport->count(), 0u) << c.what;
    }
  }
}

TEST_F(ServiceRequests, NonFiniteLocationValuesFailBeforeSending) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::function<bool(PalvoraService&, std::optional<PalvoraError>*)> run;
    const char* key;
  };
  // Built as in the parameter test, but with the distance as an argument and a result to report,
  // so any of the three numbers can be the bad one.
  auto circle = [](double lat, double lon, double distance) {
    return [=](PalvoraService& q, std::optional<PalvoraError>* e) {
      return q
          .circleSearchWithStartLocation(PalvoraGeoLocation::initWithLatitude(lat, lon), distance,
                                         std::nullopt, e)
          .has_value();
    };
  };
  auto box = [](double lat, double lon) {
    return [=](PalvoraService& q, std::optional<PalvoraError>* e) {
      // The first corner is always finite, so the error must come from looking at the second one
      // as well.
      return q
          .boxSearchWithFirstLocation(PalvoraGeoLocation::initWithLatitude(1, 1),
                                      PalvoraGeoLocation::initWithLatitude(lat, lon), std::nullopt,
                                      e)
          .has_value();
    };
  };
  const Case cases[] = {
      {"circle, infinite distance", circle(1, 1, inf), MC_LOCATION_DISTANCE},
      {"circle, NaN latitude", circle(nan, 1, 2), MC_LOCATION_LATITUDE},
      {"circle, infinite longitude", circle(1, -inf, 2), MC_LOCATION_LONGITUDE},
      {"box, NaN latitude", box(nan, 2), MC_LOCATION_LATITUDE},
      {"box, infinite longitude", box(2, inf), MC_LOCATION_LONGITUDE},
  };
  for (const Case& c : cases) {
    std::optional<PalvoraError> error;
    EXPECT_FALSE(c.run(*PalvoraService::initWithName("Book"), &error)) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->domain(), "JSON_PUT_EXCEPTION") << c.what;
    // The space after the key ends the match, so a longer key that merely begins the same way does
    // not pass.
    EXPECT_NE(error->message().find(std::string("key : ") + c.key + " "), std::string::npos)
        << c.what << ": " << error->message();
  }
  EXPECT_EQ(transport->count(), 0u);
}

// The first half uses a cache backed by the network, the second the cache alone, where a request
// still seen on the transport proves that the operation went around the cache.
TEST_F(ServiceRequests, OnlySearchGoesThroughTheCache) {
  transport->setDefault(
      std::string(R"({"entry":[)" + entryJson("/p/1") + R"(],"totalResults":1})"));
  PalvoraClient::setCacheType(3);  // cache, else network
  Query q = PalvoraService::initWithName("Book");
  ASSERT_EQ(q->search()->size(), 1u);
  ASSERT_EQ(q->search()->size(), 1u);
  EXPECT_EQ(transport->count(), 1u) << "the second search is served from the cache";
  q->setPage(2);
  q->search();
  EXPECT_EQ(transport->count(), 2u) << "another page is another request";

  PalvoraClient::setCacheType(1);  // cache only
  transport->clear();
  // No search was stored under this name, so in cache-only mode it must miss.
  Query fresh = PalvoraService::initWithName("Fresh");
  std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
  auto missed = fresh->search(&error);
  // A miss without a network to turn to is an empty list and no error, so a caller cannot tell it
  // from a search that found nothing.
  ASSERT_TRUE(missed);
  EXPECT_TRUE(missed->empty());
  EXPECT_FALSE(error);
  EXPECT_EQ(transport->count(), 0u);
  // The 1 is the total in the default reply, so it came over the network although the cache type
  // says cache only.
  EXPECT_EQ(fresh->count(), 1);
  fresh->searchUser();
  fresh->circleSearchWithStartLocation(PalvoraGeoLocation(), 1, std::nullopt);
  EXPECT_EQ(transport->count(), 3u) << "count, user and location search never use the cache";
}

// Repeated hits on one entry copy objects mapped once from the parsed reply kept in memory,
// which share its JSON: every hit's objects read as the network's did, and each is its own, so
// changing one (or a reference it handed out) changes no other object, the entry or the next
// hit. An entry the mapping rejects stays out of every hit.
TEST_F(ServiceRequests, CacheHitsFromMemoryAreIndependentCopies) {
  // This entry has what the helper's entries lack: an array in its data, and an owner and a type
  // beside the content. Without them the comparisons of those parts below would compare nothing
  // but absent values.
  const std::string owned =
      R"({"content":{"data":{"palvora-lumivold:api-content-type":"Book","title":"t",)"
      R"("tags":["a"]},"path":"/p/2","site":"s","updateDate":"u","createDate":"c"},)"
      R"("owner":{"nodeName":"ann"},"type":{"name":"book-type"}})";
  // Three entries are sent and two expected throughout; the last has no create date and is
  // rejected in every mapping.
  transport->setDefault(std::string(R"({"entry":[)" + entryJson("/p/1") + "," + owned + "," +
                                    entryJson("/p/3", false) + R"(],"totalResults":3})"));
  PalvoraClient::setCacheType(3);  // cache, else network
  Query q = PalvoraService::initWithName("Book");
  auto network = q->search();  // from the network, stored
  ASSERT_TRUE(network && network->size() == 2u);
  palvora::platform::detail::drainCacheWrites();  // the file read next is the final one
  // Compares a hit field by field with the network's list, which is held by reference and must
  // therefore stay unchanged for the whole test. The size is asserted first, as the loop indexes
  // both lists together.
  const auto sameAsNetwork = [&](const PalvoraService::ContentList& list, const char* what) {
    ASSERT_EQ(list.size(), 2u) << what;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const PalvoraContent& hit = *list[i];
      const PalvoraContent& fresh = *(*network)[i];
      EXPECT_EQ(hit.description(), fresh.description()) << what << " " << i;
      EXPECT_EQ(hit.getString("title"), fresh.getString("title")) << what << " " << i;
      EXPECT_EQ(hit.getDictionaryArray("tags"), fresh.getDictionaryArray("tags")) << what;
      EXPECT_EQ(hit.objectName(), fresh.objectName()) << what << " " << i;
      EXPECT_EQ(hit.path(), fresh.path()) << what << " " << i;
      EXPECT_EQ(hit.createDate(), fresh.createDate()) << what << " " << i;
      EXPECT_EQ(hit.data(), fresh.data()) << what << " " << i;
      EXPECT_EQ(hit.content(), fresh.content()) << what << " " << i;
      EXPECT_EQ(hit.owner(), fresh.owner()) << what << " " << i;
      EXPECT_EQ(hit.contentType(), fresh.contentType()) << what << " " << i;
    }
  };

  sameAsNetwork(*q->search(), "the hit that reads the file");
  // Both hits are taken before anything is changed, so the second can show that objects already
  // handed out do not follow changes to the first.
  auto first = q->search();  // from memory, as every later hit
  auto second = q->search();
  ASSERT_TRUE(first && second);
  sameAsNetwork(*second, "an untouched hit");
  ASSERT_EQ(first->size(), 2u);
  // One object of the first hit changed in every way, with a reference taken before.
  PalvoraContent& changed = *(*first)[1];
  // Taken before the changes on purpose: the object has to stop sharing its JSON with the cache by
  // the time this reference is handed out, or the additions would leave it pointing at the old
  // data.
  const nlohmann::json& data = changed.data();
  changed.add("title", "changed");
  changed.addBool("extra", true);
  changed.setContentType(nlohmann::json{{"name", "other"}});
  EXPECT_EQ(data["title"], "changed") << "a reference follows its object's changes";
  // A boolean is stored as the text "true", and getBool below reads it back from that form.
  EXPECT_EQ(data["extra"], "true");
  EXPECT_EQ(changed.getString("title"), "changed");
  EXPECT_TRUE(changed.getBool("extra"));
  EXPECT_EQ(changed.content()["data"]["title"], "t") << "the content keeps the reply's data";
  EXPECT_EQ(changed.contentType()["name"], "other");
  // Copied before the original gets new content; the copy must still have the old path afterwards,
  // even though both started from the same JSON.
  const PalvoraContent copy = *(*first)[0];
  (*first)[0]->setContent(nlohmann::json{{"path", "elsewhere"}});
  EXPECT_EQ(copy.content()["path"], "/p/1") << "a copy is its own";
  (*second)[0]->add("title", "changed too");

  sameAsNetwork(*q->search(), "a hit after changes to earlier hits");
  // The network's own list is checked directly too, since the comparison above would not notice if
  // both sides had changed alike.
  EXPECT_EQ((*network)[1]->getString("title"), "t");
  EXPECT_EQ(transport->count(), 1u);
  PalvoraClient::setCacheType(0);
}

TEST_F(ServiceRequests, UserSearchSkipsOnlyTheExactPlaceholderAddress) {
  const std::string placeholder = UC_PLACEHOLDER_EMAIL;
  // An upper-case twin of the placeholder, to show that the comparison respects case. The
  // assertion after the loop guards the test itself: without a lower-case letter to change, the
  // two would be equal and the row would prove nothing.
  std::string upper;
  for (char ch : placeholder)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, placeholder);
  // The second argument is raw JSON that begins with its own comma, or is empty for a person
  // without any "emails" member.
  auto person = [](const std::string& nick, const std::string& emails) {
    return R"({"nickname":")" + nick + R"(")" + emails + "}";
  };
  // Always writes two addresses, so a row can put the placeholder in either place; just the first
  // place decides.
  auto firstEmail = [](const std::string& a, const std::string& b = "x@y.z") {
    return R"(,"emails":[{"value":")" + a + R"("},{"value":")" + b + R"("}])";
  };
  // Of the nine elements, three are left out: the person whose first address is the placeholder,
  // the number and the text. Having it as the second address, an empty list, a missing value or no
  // emails at all keeps a person in.
  transport->reply(R"({"entry":[)" + person("first", firstEmail("a@b.c")) + "," +
                   person("placeholder", firstEmail(placeholder)) + "," +
                   person("upper", firstEmail(upper)) + "," +
                   person("second", firstEmail("a@b.c", placeholder)) + "," + person("none", "") +
                   "," + person("empty", R"(,"emails":[])") + "," +
                   person("novalue", R"(,"emails":[{"type":"home"}])") + ",7,\"text\"]}");
  std::optional<PalvoraError> error;
  auto users = PalvoraService::initWithName("people")->searchUser(&error);
  ASSERT_TRUE(users);
  EXPECT_FALSE(error);
  std::vector<std::string> nicknames;
  // A missing nickname would show up as "?" in the comparison instead of shortening the list.
  for (const auto& user : *users) nicknames.push_back(user->nickname().value_or("?"));
  EXPECT_EQ(nicknames,
            (std::vector<std::string>{"first", "upper", "second", "none", "empty", "novalue"}));
  EXPECT_EQ((*users)[0]->email(), "a@b.c");
}

}  // namespace
