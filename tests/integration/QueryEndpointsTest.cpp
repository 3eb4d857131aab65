// The emulator's search, count and location-search endpoints over a real socket, driven
// through the client's raw senders with exactly the parameters and condition texts the
// library sends.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Params = PalvoraClient::Parameters;
using Ids = std::vector<std::string>;

// Never throws on a bad body: a missing one becomes a null value and malformed text a discarded
// one. contains() is false for both, which the checks below rely on.
Json parse(const std::optional<Bytes>& body) {
  if (!body) return Json();
  return Json::parse(body->begin(), body->end(), nullptr, false);
}

// Empty when the reply carries no error object, so a non-empty result means that the emulator
// refused the request and said why.
std::string errorMessage(const Json& reply) {
  if (!reply.is_object() || !reply.contains(MC_CONTENT_ERROR)) return "";
  return reply[MC_CONTENT_ERROR].value(MC_CONTENT_MESSAGE, "");
}

// The "id" of every entry of a search reply, in order.
Ids idsOf(const Json& reply) {
  Ids ids;
  // A reply without entries, such as an error, gives the same empty list as a search without
  // matches; the tests therefore also look at the total or the error message.
  if (!reply.is_object() || !reply.contains(MC_ENTRYY)) return ids;
  for (const auto& entry : reply[MC_ENTRYY]) {
    ids.push_back(entry[MC_CONTENT][MC_CONTENT_DATA].value("id", "?"));
  }
  return ids;
}

// For results whose order is not under test; the expected ids must then be in ascending order.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The condition text the library assembles: entries, then the object-name member.
std::string condition(const std::string& entries, const std::string& objectName = "Book") {
  // The comma is left out when there are no entries, as it would otherwise follow the opening
  // brace. condition("") thus selects every object of the kind, and the other conditions narrow
  // that down.
  return "{" + entries + (entries.empty() ? "" : ",") + "'" + UC_API_CONTENT_TYPE + "' : '" +
         objectName + "'}";
}

// A stored position as the library writes it under `key`.
void putPosition(Json& data, const std::string& key, double latitude, double longitude) {
  // Large enough for valid coordinates: the longest pair, "-90.000000,-180.000000", takes 22
  // characters.
  char text[64];
  std::snprintf(text, sizeof text, "%f,%f", latitude, longitude);
  // The same position is kept three times: as a text pair such as "10.500000,20.000000" and as two
  // numbers. A location search that names a field uses the key with the suffix of the text pair.
  data[key + MC_LOCATION_FIELD_SUFFIX] = text;
  data[key + MC_LOCATION_LATITUDE_SUFFIX] = latitude;
  data[key + MC_LOCATION_LONGITUDE_SUFFIX] = longitude;
}

class QueryEndpointsTest : public IntegrationTest {
 protected:
  PalvoraClient& client() { return *PalvoraClient::sharedInstance(); }

  // Makes a user's token current the library's way; nullopt returns to the API key.
  void actAs(const std::optional<std::string>& token) {
    // Drops the former user first, so that with no token the API key is what remains.
    PalvoraClient::finish();
    if (!token) return;
    // Must come before the next call, which takes no argument and relies on the token stored here.
    platform::credentials()->put("currentUserToken", *token);
    PalvoraClient::setLoggedUserSecurityToken();
  }

  // Creates an object named `objectName` whose data carries "id" = `id`.
  void create(const std::string& id, Json data, const std::string& objectName = "Book") {
    // data is a copy, so the caller's object can be used for several creations. A null value,
    // which is what an empty pair of braces passes, becomes an object with this assignment.
    data["id"] = id;
    // The kind of an object is an ordinary member of its data; this is the member that condition()
    // filters on.
    data[UC_API_CONTENT_TYPE] = objectName;
    // Creation takes two requests: this one fetches an action token for the parent path, service
    // and action, and the post below hands it in with the content.
    const std::string tokenUrl = std::string(UC_CREATE_ACTION_TOKEN_URL) + MC_PATH + "=" +
                                 UC_DEFAULT_PARENT_PATH + "&" + MC_SERVICE + "=" + UC_SERVICE_NAME +
                                 "&" + MC_ACTION + "=" + UC_CREATE_ACTION_NAME;
    const Json token = parse(client().sendHttpGETWithUrlString(tokenUrl));
    // Without a token the post can't be built. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(token.contains(MC_ENTRYY)) << token;
    const Json reply = parse(client().sendHttpPostWithUrlString(
        UC_CREATE_CONTENT_URL, {{MC_CONTENT_ACTION_TOKEN, token[MC_ENTRYY][MC_ACTION_TOKEN_KEY]},
                                {MC_PATH, UC_DEFAULT_PARENT_PATH},
                                {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                                {MC_CONTENT_NAME, "n" + id},
                                {MC_CONTENT, data.dump()}}));
    ASSERT_TRUE(reply.contains(MC_ENTRYY)) << reply;
  }

  // The search the library sends: path, contentType, customCondition, max, then `extra`.
  Json search(const std::string& customCondition, const Params& extra = {}) {
    Params params = {{MC_PATH, UC_DEFAULT_PARENT_PATH},
                     {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                     {MC_CUSTOM_CONDITION, customCondition},
                     {MC_MAX, "10"}};
    // Assigning by key lets extra replace the defaults above, so a caller can pass another maximum
    // or a condition of its own as well as new parameters.
    for (const auto& [k, v] : extra) params[k] = v;
    return parse(client().sendWithUrl(UC_SEARCH_CONTENT_URL, params, UC_HTTP_POST, false));
  }

  // The count the library sends: the same endpoint, no paging or sorting.
  std::int64_t count(const std::string& customCondition, const Params& extra = {}) {
    // Sends no maximum, so the total has to cover all matches and not a page of them.
    Params params = {{MC_PATH, UC_DEFAULT_PARENT_PATH},
                     {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                     {MC_CUSTOM_CONDITION, customCondition}};
    for (const auto& [k, v] : extra) params[k] = v;
    const Json reply = parse(client().sendHttpPostWithUrlString(UC_SEARCH_CONTENT_URL, params));
    // -1 stands for a reply without a total, a value that no expected count equals.
    return reply.value(MC_CONTENT_TOTAL_RESULTS, std::int64_t{-1});
  }

  // The area gives the search type and coordinates and may also override the defaults, for example
  // with paging or sorting. Unless told otherwise only "Book" objects are searched.
  Json locationSearch(const Params& area, const std::string& customCondition = condition("")) {
    Params params = {{MC_PATH, UC_DEFAULT_PARENT_PATH},
                     {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                     {MC_CUSTOM_CONDITION, customCondition},
                     {MC_MAX, "10"}};
    for (const auto& [k, v] : area) params[k] = v;
    return parse(client().sendHttpPostWithUrlString(UC_LOCATION_SEARCH_CONTENT_URL, params));
  }

  void createCatalogue() {
    // Capital "Harbour" here against small "harvest" in the next object separates case-sensitive
    // patterns from case-insensitive ones.
    create("a", {{"title", "Harbour Lights"},
                 {"author", "Ann"},
                 {"year", 1995},
                 {"tag", {"x", "y"}},
                 {"status", "open"},
                 {"cover", "c.jpg"}});
    create("b", {{"title", "harvest moon"},
                 {"author", "Ann"},
                 {"year", 2005},
                 {"tag", {"y"}},
                 {"status", "closed"}});
    // Full of characters that mean something in a quoted string or a pattern. Its tag is a plain
    // string, not an array, and must still match $in; the path holds a single backslash.
    create("c", {{"title", "O'Brien's [notes] (.*)"},
                 {"author", "Bob"},
                 {"year", 1990},
                 {"tag", "x"},
                 {"path", "C:\\dir"}});
    // Shares its author and a year in range with the books, so it appears in their results if the
    // kind is ignored.
    create("d", {{"title", "Zebra"}, {"author", "Ann"}, {"year", 1998}}, "Film");
    create("e", {{"title", "Ünïcødé"}, {"author", "Cem"}, {"year", 2010}});
  }
};

TEST_F(QueryEndpointsTest, ConditionsSelectTheirObjectsAndCountAgrees) {
  createCatalogue();
  struct Case {
    std::string customCondition;
    Ids ids;
  };
  // Some rows turn on details. $ne also selects "c" and "e", which have no status at all. With $gt
  // given twice both bounds apply; if only the last did, 1995 would get in. Text compares by code,
  // so from 'a' upwards come "harvest moon" and the title starting with "Ü", but no title with an
  // ASCII capital. In the last author case the escaped quotes keep everything in one string, so it
  // can't turn into a condition on 'Ann'.
  const Case cases[] = {
      {condition(""), {"a", "b", "c", "e"}},
      {condition("", "Film"), {"d"}},
      {condition("author : 'Ann'"), {"a", "b"}},
      {condition("year : 1990"), {"c"}},
      {"{author : 'Ann','year' : {  $lte : 2000, $gt : 1990 } ,'palvora-lumivold:api-content-type' "
       ": 'Book'}",
       {"a"}},
      {condition("'year' : {  $gt : 2000, $gt : 1990 } "), {"b", "e"}},
      {condition("status : {$ne : 'closed'}"), {"a", "c", "e"}},
      {condition("cover : {$exists : true}"), {"a"}},
      {condition("cover : {$exists : false}"), {"b", "c", "e"}},
      {condition("title : {$regex : \"^Har\"}"), {"a"}},
      {condition("title : {$regex : /^har/i}"), {"a", "b"}},
      {condition("title : {$regex : '^h'}"), {"b"}},
      {condition("tag : {$in : [\"x\",\"z\"]}"), {"a", "c"}},
      {condition("tag : {$all :  [\"x\",\"y\"]}"), {"a"}},
      {condition("'title' : {  $gte : 'a' } "), {"b", "e"}},
      // The escaped forms of hostile values match literally.
      {condition(R"(title : 'O\'Brien\'s [notes] (.*)')"), {"c"}},
      {condition(R"(path : 'C:\\dir')"), {"c"}},
      {condition(R"~(title : {$regex : "^O'Brien's \\[notes\\] \\(\\.\\*\\)"})~"), {"c"}},
      {condition(R"~(title : {$regex : "\\.\\*\\)$"})~"), {"c"}},
      {condition(R"(title : {$regex : "^\\.\\*"})"), {}},
      {condition(R"(author : 'x\' , author : \'Ann')"), {}},
      {condition("title : 'Ünïcødé'"), {"e"}},
  };
  for (const auto& c : cases) {
    const Json reply = search(c.customCondition);
    EXPECT_EQ(sorted(idsOf(reply)), c.ids) << c.customCondition << "\n" << reply;
    // The total inside the search reply and the separate count below must both agree with the
    // entries.
    EXPECT_EQ(reply.value(MC_CONTENT_TOTAL_RESULTS, -1), static_cast<int>(c.ids.size()));
    EXPECT_EQ(count(c.customCondition), static_cast<std::int64_t>(c.ids.size()))
        << c.customCondition;
  }
}

TEST_F(QueryEndpointsTest, SearchTextMatchesAnyTextIgnoringCase) {
  createCatalogue();
  struct Case {
    std::string text;
    Ids ids;
  };
  // ".*" is taken as plain text and found only inside the title of "c". Case is ignored beyond
  // ASCII too, as "üNÏ" shows. "1995" finds nothing, because the year is stored as a number and
  // not as text.
  const Case cases[] = {
      {"HARVEST", {"b"}}, {"ann", {"a", "b"}}, {"üNÏ", {"e"}}, {".*", {"c"}}, {"1995", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(idsOf(search(condition(""), {{MC_SEARCH_TEXT, c.text}}))), c.ids) << c.text;
    EXPECT_EQ(count(condition(""), {{MC_SEARCH_TEXT, c.text}}),
              static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST_F(QueryEndpointsTest, PagesCoverEveryMatchOnceInEitherOrder) {
  // Since 5 and 13 have no common factor, the ranks are the numbers 1 to 12 without repeats, in an
  // order unlike that of creation: n1 gets 5, n2 gets 10, n3 gets 2, and n8 gets 1.
  for (int i = 1; i <= 12; ++i) create("n" + std::to_string(i), {{"rank", (i * 5) % 13}});
  // These two have no rank. They come last in both sort orders, the newer one first, so reversing
  // the order does not simply reverse the list.
  create("none1", {});
  create("none2", {});
  // Without sortBy, the newest first.
  EXPECT_EQ(idsOf(search(condition(""), {{MC_MAX, "3"}})), (Ids{"none2", "none1", "n12"}));

  struct Case {
    const char* order;
    Ids ids;  // all pages together
  };
  const Case cases[] = {
      {"ascending",
       {"n8", "n3", "n11", "n6", "n1", "n9", "n4", "n12", "n7", "n2", "n10", "n5", "none2",
        "none1"}},
      {"descending",
       {"n5", "n10", "n2", "n7", "n12", "n4", "n9", "n1", "n6", "n11", "n3", "n8", "none2",
        "none1"}},
  };
  for (const auto& c : cases) {
    Ids all;
    // Fourteen matches at five a page make pages of 5, 5 and 4; the fourth lies past the end and
    // must be empty, not an error.
    for (int page = 1; page <= 4; ++page) {
      const Json reply = search(condition(""), {{MC_MAX, "5"},
                                                {MC_PAGE, std::to_string(page)},
                                                {MC_SORT_BY, "rank"},
                                                {MC_SORT_ORDER, c.order}});
      // The total is that of all matches, even on the page that has no entries.
      EXPECT_EQ(reply.value(MC_CONTENT_TOTAL_RESULTS, -1), 14) << c.order << " page " << page;
      const Ids ids = idsOf(reply);
      EXPECT_EQ(ids.size(), page <= 2 ? 5u : page == 3 ? 4u : 0u) << c.order << " page " << page;
      all.insert(all.end(), ids.begin(), ids.end());
    }
    // Joining the pages shows that none of the objects is lost or repeated where one page ends and
    // the next begins.
    EXPECT_EQ(all, c.ids) << c.order;
  }
}

TEST_F(QueryEndpointsTest, CircleAndBoxFindPositions) {
  // Builds data holding only a position; the key parameter puts it under another field name.
  auto at = [](double latitude, double longitude, const char* key = "where") {
    Json data = Json::object();
    putPosition(data, key, latitude, longitude);
    return data;
  };
  // Around (10, 20): about 11 km, 55 km and 167 km away; one on the equator; one in another
  // field; one without a position.
  create("near", at(10.0, 20.1));
  create("mid", at(10.5, 20.0));
  create("far", at(11.5, 20.0));
  create("equator", at(0.0, 20.05));
  // About 5.5 km from the centre and so nearer than "near", but in another field: it must lead
  // when no field is named and be missing when "where" is.
  create("home", at(10.0, 20.05, "home"));
  create("nowhere", {{"title", "no position"}});
  // Lies exactly at the centre, so it would come first in each circle there if the kind were not
  // filtered.
  create("film", at(10.0, 20.0), "Film");

  const std::string where = std::string("where") + MC_LOCATION_FIELD_SUFFIX;
  struct Case {
    Params area;
    Ids ids;
  };
  // Circles list the nearest first unless a sort is given; boxes list the newest first, hence
  // "mid" before "near". The edges of a box belong to it: "near" sits on longitude 20.1, and the
  // last box has no height at all yet finds "equator". Swapped bounds give the same box.
  const Case cases[] = {
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE},
        {MC_LOCATION_DISTANCE, "100.000000"},
        {MC_LOCATION_LATITUDE, "10.000000"},
        {MC_LOCATION_LONGITUDE, "20.000000"},
        {MC_LOCATION_FIELD, where}},
       {"near", "mid"}},
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE},
        {MC_LOCATION_DISTANCE, "200.000000"},
        {MC_LOCATION_LATITUDE, "10.000000"},
        {MC_LOCATION_LONGITUDE, "20.000000"}},
       {"home", "near", "mid", "far"}},
      // No "latitude" means 0.
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE},
        {MC_LOCATION_DISTANCE, "10.000000"},
        {MC_LOCATION_LONGITUDE, "20.000000"}},
       {"equator"}},
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE},
        {MC_LOCATION_DISTANCE, "200.000000"},
        {MC_LOCATION_LATITUDE, "10.000000"},
        {MC_LOCATION_LONGITUDE, "20.000000"},
        {MC_SORT_BY, "id"},
        {MC_SORT_ORDER, "descending"}},
       {"near", "mid", "home", "far"}},
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_BOX},
        {MC_LOCATION_LATITUDE, "9.900000,10.600000"},
        {MC_LOCATION_LONGITUDE, "19.900000,20.100000"},
        {MC_LOCATION_FIELD, where}},
       {"mid", "near"}},
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_BOX},
        {MC_LOCATION_LATITUDE, "10.600000,9.900000"},
        {MC_LOCATION_LONGITUDE, "20.100000,19.900000"},
        {MC_LOCATION_FIELD, where}},
       {"mid", "near"}},
      {{{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_BOX},
        {MC_LOCATION_LATITUDE, "0.000000,0.000000"},
        {MC_LOCATION_LONGITUDE, "0.000000,30.000000"}},
       {"equator"}},
  };
  for (const auto& c : cases) {
    const Json reply = locationSearch(c.area);
    // Compared without sorting, since the order of the entries is part of what is checked.
    EXPECT_EQ(idsOf(reply), c.ids) << reply;
    EXPECT_EQ(reply.value(MC_CONTENT_TOTAL_RESULTS, -1), static_cast<int>(c.ids.size()));
  }

  // Conditions, text and paging apply inside the area.
  const Params circle = {{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE},
                         {MC_LOCATION_DISTANCE, "200.000000"},
                         {MC_LOCATION_LATITUDE, "10.000000"},
                         {MC_LOCATION_LONGITUDE, "20.000000"}};
  // Excluding "near" leaves the others in order of distance: about 5.5, 55 and 167 km.
  EXPECT_EQ(idsOf(locationSearch(circle, condition("id : {$ne : 'near'}"))),
            (Ids{"home", "mid", "far"}));
  EXPECT_EQ(idsOf(locationSearch(circle, condition("", "Film"))), (Ids{"film"}));
  // The circle holds four books, so with three to a page only the farthest is left for the second.
  Params secondPage = circle;
  secondPage[MC_MAX] = "3";
  secondPage[MC_PAGE] = "2";
  EXPECT_EQ(idsOf(locationSearch(secondPage)), (Ids{"far"}));
}

TEST_F(QueryEndpointsTest, MalformedRequestsGetAnErrorReply) {
  // With matching objects in store, a reply without entries can't be explained by an empty result.
  createCatalogue();
  // Each row spoils one thing: a missing closing brace, no braces, an unbalanced group, an
  // unsupported pattern flag, an unknown operator, a maximum that is no number, a negative page,
  // and an unknown sort order. The defaults of search() fill in the rest.
  const std::vector<Params> searches = {
      {{MC_CUSTOM_CONDITION, "{author : 'Ann'"}},
      {{MC_CUSTOM_CONDITION, "author : 'Ann'"}},
      {{MC_CUSTOM_CONDITION, condition("title : {$regex : \"(\"}")}},
      {{MC_CUSTOM_CONDITION, condition("title : {$regex : /x/g}")}},
      {{MC_CUSTOM_CONDITION, condition("title : {$where : 'x'}")}},
      {{MC_MAX, "ten"}},
      {{MC_PAGE, "-1"}},
      {{MC_SORT_BY, "title"}, {MC_SORT_ORDER, "sideways"}},
  };
  for (const auto& extra : searches) {
    const Json reply = search(condition(""), extra);
    EXPECT_FALSE(errorMessage(reply).empty()) << reply;
    // The member must be missing altogether; an empty list would look like a search without
    // matches.
    EXPECT_FALSE(reply.contains(MC_ENTRYY)) << reply;
  }
  // An unknown type, a distance and a latitude that are no numbers, and a box whose latitude has
  // one bound instead of two. The condition is the valid default, so the area alone causes the
  // error.
  const std::vector<Params> areas = {
      {{MC_SEARCH_TYPE, "square"}},
      {{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE}, {MC_LOCATION_DISTANCE, "far"}},
      {{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_CIRCLE},
       {MC_LOCATION_DISTANCE, "5"},
       {MC_LOCATION_LATITUDE, "north"}},
      {{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_BOX},
       {MC_LOCATION_LATITUDE, "1.000000"},
       {MC_LOCATION_LONGITUDE, "1.000000,2.000000"}},
  };
  for (const auto& area : areas) {
    const Json reply = locationSearch(area);
    EXPECT_FALSE(errorMessage(reply).empty()) << reply;
    EXPECT_FALSE(reply.contains(MC_ENTRYY)) << reply;
  }
}

TEST_F(QueryEndpointsTest, UserTokensSeeOnlyTheirOwnObjects) {
  const std::string ann = userToken("ann");
  const std::string bob = userToken("bob");
  Json placed = Json::object();
  putPosition(placed, "where", 1.0, 1.0);
  // Created before a user's token is made current, so it belongs to the application and not to a
  // user.
  create("app", placed);
  actAs(ann);
  create("ann1", placed);
  // Has no position, which lets the location search below tell "ann1" from "ann2".
  create("ann2", {});
  actAs(bob);
  create("bob1", placed);

  struct Case {
    std::optional<std::string> token;
    Ids ids;
  };
  // The API key sees the objects of all users, newest first. A user without objects gets an empty
  // result, not everything.
  const Case cases[] = {
      {std::nullopt, {"bob1", "ann2", "ann1", "app"}},
      {ann, {"ann2", "ann1"}},
      {bob, {"bob1"}},
      {userToken("carol"), {}},
  };
  for (const auto& c : cases) {
    actAs(c.token);
    EXPECT_EQ(idsOf(search(condition(""))), c.ids);
    // Set again so that the count does not depend on which token the search left current.
    actAs(c.token);
    EXPECT_EQ(count(condition("")), static_cast<std::int64_t>(c.ids.size()));
  }
  actAs(ann);
  // The box spans the whole globe, so only ownership and having a position decide the result.
  const Json located = locationSearch({{MC_SEARCH_TYPE, UC_LOCATION_SEARCH_TYPE_BOX},
                                       {MC_LOCATION_LATITUDE, "-90,90"},
                                       {MC_LOCATION_LONGITUDE, "-180,180"}});
  EXPECT_EQ(idsOf(located), (Ids{"ann1"})) << located;
  actAs(std::nullopt);

  // Another application's key sees none of these objects.
  PalvoraClient::initWithApiKey(kOtherApiKey);
  EXPECT_EQ(count(condition("")), 0);
  // Going back to the first key must bring back all four objects: the other key merely didn't see
  // them.
  PalvoraClient::initWithApiKey(kApiKey);
  EXPECT_EQ(count(condition("")), 4);
}

TEST_F(QueryEndpointsTest, GetFetchesTheObjectASearchFound) {
  createCatalogue();
  const Json found = search(condition("author : 'Bob'"));
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(idsOf(found), (Ids{"c"}));
  const std::string path = found[MC_ENTRYY][0][MC_CONTENT][MC_CONTENT_PATH];
  const Json got = parse(client().sendHttpGETWithUrlString(
      std::string(UC_GET_CONTENT_URL) + MC_PATH + "=" + path + "&" + MC_MAX + "=10"));
  ASSERT_TRUE(got.contains(MC_ENTRYY)) << got;
  // A get returns one object under the entry member where a search returns an array. The two must
  // be equal in full, not only in id.
  EXPECT_EQ(got[MC_ENTRYY], found[MC_ENTRYY][0]);
}

}  // namespace
}  // namespace palvora::testing
