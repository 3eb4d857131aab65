// The search engine over in-memory records: parameters, visibility, filters, order, paging and
// the circle and box areas.
#include "query/QueryEngine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;
using Params = std::map<std::string, std::string>;

// Feeds plain parameter maps to ContentQuery and checks which records come back, in what order and
// with what total. A test fills a Catalogue, whose search wraps the map with this lookup, builds a
// query from it, runs it over the stored records and reduces the page to ids. An absent parameter
// reads as nullopt, which the query can tell apart from an empty text. The refusal test calls
// fromParameters directly because it expects no query, and the distance and position tests call
// their functions without records. The location tests share one fixture of positions near (0, 0).
ParamLookup lookup(const Params& params) {
  return [params](const std::string& name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
}

// Records in insertion order; each data object carries an "id".
class Catalogue {
 public:
  // The sequence number is taken before the record is stored, so the first gets 1 and the third
  // gets 3 and, without an explicit path, "/lumivoldcontents/3". An empty owner makes the record
  // belong to "site-1" with ownedByUser false.
  ContentPtr add(Json data, const std::string& owner = "", const std::string& path = "") {
    auto r = std::make_shared<ContentRecord>();
    r->seq = static_cast<std::int64_t>(records_.size()) + 1;
    r->path = path.empty() ? "/lumivoldcontents/" + std::to_string(r->seq) : path;
    r->contentType = "palvora-lumivold:lumivold";
    r->data = std::move(data);
    r->ownedByUser = !owner.empty();
    r->ownerId = owner.empty() ? "site-1" : owner;
    records_.push_back(r);
    return r;
  }

  // The ids of a search's page, and its total.
  std::pair<std::vector<std::string>, std::size_t> search(
      const Params& params, bool location = false,
      const std::optional<std::string>& viewer = std::nullopt) const {
    std::string error;
    const auto query = ContentQuery::fromParameters(lookup(params), location, &error);
    // EXPECT_TRUE records a failure but lets the function go on, so the next line must return
    // before an absent query is dereferenced.
    EXPECT_TRUE(query) << error;
    if (!query) return {};
    const auto result = query->run(records_, viewer);
    std::vector<std::string> ids;
    // A record without an "id" would show up as "?" in the list instead of throwing.
    for (const auto& r : result.page) ids.push_back(r->data.value("id", "?"));
    return {ids, result.total};
  }

 private:
  // Kept oldest first, the reverse of the order the searches are expected to return, so newest
  // first has to come from the query.
  std::vector<ContentPtr> records_;
};

using Ids = std::vector<std::string>;

TEST(QueryEngine, PagesNewestFirst) {
  Catalogue c;
  for (int i = 1; i <= 25; ++i) c.add({{"id", std::to_string(i)}});
  struct Case {
    Params params;
    Ids ids;
  };
  // Pages count from 1, and page 0 gives the first page too. With 25 records, page 3 of 10 skips
  // 20 and leaves 5 to 1. A max of 0 acts like an absent one and gives 10. For page 2147483647
  // with max 1000 the offset is about 2.1 million million, beyond 32 bits, and must give an empty
  // page rather than wrap round to a real one.
  const Case cases[] = {
      {{}, {"25", "24", "23", "22", "21", "20", "19", "18", "17", "16"}},
      {{{"page", "0"}, {"max", "3"}}, {"25", "24", "23"}},
      {{{"page", "1"}, {"max", "3"}}, {"25", "24", "23"}},
      {{{"page", "2"}, {"max", "3"}}, {"22", "21", "20"}},
      {{{"page", "3"}, {"max", "10"}}, {"5", "4", "3", "2", "1"}},
      {{{"page", "4"}, {"max", "10"}}, {}},
      {{{"page", "2147483647"}, {"max", "1000"}}, {}},
      {{{"max", "0"}}, {"25", "24", "23", "22", "21", "20", "19", "18", "17", "16"}},
  };
  for (const auto& k : cases) {
    const auto [ids, total] = c.search(k.params);
    EXPECT_EQ(ids, k.ids);
    // The total counts the matches before paging, so it stays 25 even where the page is empty.
    EXPECT_EQ(total, 25u);
  }
}

TEST(QueryEngine, CapsThePageSize) {
  Catalogue c;
  // Five records more than the largest page, so that the capped page size (1000) and the total
  // (1005) differ.
  for (int i = 0; i < 1005; ++i) c.add({{"id", std::to_string(i)}});
  const auto [ids, total] = c.search({{"max", "5000"}});
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(total, 1005u);
}

// The order is numbers, then texts, then records without the field. Descending is not the
// ascending list reversed: b, which has no "n", stays last, and d stays before a in both
// directions. Paging cuts the sorted list, so descending e, f, d, a, c, b gives d, a as its second
// page of two.
TEST(QueryEngine, SortsStablyWithMissingFieldsLast) {
  Catalogue c;
  c.add({{"id", "a"}, {"n", 2}});
  c.add({{"id", "b"}});
  c.add({{"id", "c"}, {"n", 1}});
  c.add({{"id", "d"}, {"n", 2}});
  c.add({{"id", "e"}, {"n", "text"}});
  // 10 has to sort after 2, which a comparison of the values as text would get wrong.
  c.add({{"id", "f"}, {"n", 10}});
  struct Case {
    Params params;
    Ids ids;
  };
  // Equal keys keep the base order (newest first): d before a.
  const Case cases[] = {
      {{{"sortBy", "n"}}, {"c", "d", "a", "f", "e", "b"}},
      {{{"sortBy", "n"}, {"sortOrder", "ascending"}}, {"c", "d", "a", "f", "e", "b"}},
      {{{"sortBy", "n"}, {"sortOrder", "descending"}}, {"e", "f", "d", "a", "c", "b"}},
      {{{"sortBy", "n"}, {"sortOrder", "descending"}, {"max", "2"}, {"page", "2"}}, {"d", "a"}},
      {{{"sortBy", "n"}, {"max", "4"}, {"page", "2"}}, {"e", "b"}},
      {{{"sortBy", "absent"}}, {"f", "e", "d", "c", "b", "a"}},
  };
  for (const auto& k : cases) EXPECT_EQ(c.search(k.params).first, k.ids);
}

// A viewer sees just the records whose owner has that id, so "ann" does not get the ones owned by
// "site-1". Without a viewer there is no such limit. The other filters narrow what the viewer may
// see: 'blue' exists but belongs to ann, so bob finds nothing.
TEST(QueryEngine, FiltersByViewerPathTypeConditionAndText) {
  Catalogue c;
  c.add({{"id", "app"}, {"title", "Red Book"}});
  c.add({{"id", "ann1"}, {"title", "blue"}}, "ann");
  c.add({{"id", "bob"}, {"title", "red"}}, "bob");
  c.add({{"id", "ann2"}, {"title", "RED"}}, "ann");
  // Lies outside "/lumivoldcontents", so the path filter must drop it. The filter compares whole
  // segments: "/lumivold" is a textual prefix of the other paths and still finds nothing.
  c.add({{"id", "other"}, {"title", "red"}}, "", "/elsewhere/1");
  struct Case {
    Params params;
    std::optional<std::string> viewer;
    Ids ids;
  };
  const Case cases[] = {
      {{}, std::nullopt, {"other", "ann2", "bob", "ann1", "app"}},
      {{}, "ann", {"ann2", "ann1"}},
      {{}, "nobody", {}},
      {{{"path", "/lumivoldcontents"}}, std::nullopt, {"ann2", "bob", "ann1", "app"}},
      {{{"path", "/lumivold"}}, std::nullopt, {}},
      {{{"contentType", "other:type"}}, std::nullopt, {}},
      {{{"searchText", "red"}}, std::nullopt, {"other", "ann2", "bob", "app"}},
      {{{"searchText", "red"}}, "ann", {"ann2"}},
      {{{"searchText", ""}}, "ann", {"ann2", "ann1"}},
      {{{"customCondition", "{title : {$regex : /^r/i}}"}}, "bob", {"bob"}},
      {{{"customCondition", "{title : 'blue'}"}}, "bob", {}},
  };
  for (const auto& k : cases) {
    const auto [ids, total] = c.search(k.params, false, k.viewer);
    EXPECT_EQ(ids, k.ids);
    // Holds because these results fit on one default page of 10; it shows that records hidden by a
    // filter are not counted in the total.
    EXPECT_EQ(total, k.ids.size());
  }
}

TEST(QueryEngine, RefusesMalformedParameters) {
  const Params circle = {{"searchType", "circle"}, {"distance", "5"}};
  // Takes p by value, so the shared circle stays as it is. An extra replaces the entry of the same
  // name: {"distance", "0"} turns 5 into 0.
  auto with = [&](Params p, const Params& extra) {
    for (const auto& [k, v] : extra) p[k] = v;
    return p;
  };
  struct Case {
    Params params;
    bool location;
  };
  // The second member selects a location search. An empty map is refused there for want of a
  // searchType, though it is a valid ordinary search. An empty customCondition is an error, unlike
  // an empty searchText, which filters nothing.
  const Case cases[] = {
      {{{"customCondition", "{a : "}}, false},
      {{{"customCondition", ""}}, false},
      {{{"customCondition", "{a : {$bad : 1}}"}}, false},
      {{{"max", "ten"}}, false},
      {{{"max", "1.5"}}, false},
      {{{"page", "-1"}}, false},
      {{{"page", "2x"}}, false},
      {{{"page", "99999999999"}}, false},
      {{{"sortBy", "n"}, {"sortOrder", "sideways"}}, false},
      {{}, true},
      {{{"searchType", "square"}}, true},
      {{{"searchType", "circle"}}, true},
      {with(circle, {{"distance", "0"}}), true},
      {with(circle, {{"distance", "-1"}}), true},
      {with(circle, {{"distance", "far"}}), true},
      {with(circle, {{"distance", "inf"}}), true},
      {with(circle, {{"latitude", "north"}}), true},
      {with(circle, {{"longitude", ""}}), true},
      {{{"searchType", "box"}, {"latitude", "1,2"}}, true},
      {{{"searchType", "box"}, {"latitude", "1"}, {"longitude", "1,2"}}, true},
      {{{"searchType", "box"}, {"latitude", "1,2"}, {"longitude", "a,b"}}, true},
      {{{"searchType", "box"}, {"latitude", "1,2,3"}, {"longitude", "1,2"}}, true},
  };
  for (const auto& k : cases) {
    // Declared inside the loop so that a message from an earlier case cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(ContentQuery::fromParameters(lookup(k.params), k.location, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(QueryEngine, MeasuresGreatCircleDistances) {
  // One degree on a sphere of radius 6371 km is 6371 * pi / 180 = 111.195 km.
  EXPECT_NEAR(greatCircleKm({0, 0}, {1, 0}), 111.195, 0.01);
  EXPECT_NEAR(greatCircleKm({0, 0}, {0, 90}), 10007.56, 0.1);
  // The two points lie one degree apart across the 180th meridian; the result must be the short
  // way, not 359 degrees.
  EXPECT_NEAR(greatCircleKm({0, 179.5}, {0, -179.5}), 111.195, 0.01);
  // Istanbul to Ankara.
  EXPECT_NEAR(greatCircleKm({41.0082, 28.9784}, {39.9334, 32.8597}), 350.0, 5.0);
  // Identical points must give zero itself, without a rounding remainder.
  EXPECT_DOUBLE_EQ(greatCircleKm({12.5, -3}, {12.5, -3}), 0.0);
}

TEST(QueryEngine, ReadsPositionTexts) {
  ASSERT_TRUE(parsePosition("41.015137,28.979530"));
  // Blanks around either number are accepted, and the second number is the longitude.
  EXPECT_DOUBLE_EQ(parsePosition(" -33.8688 , 151.2093 ")->longitude, 151.2093);
  for (const char* bad : {"", "41", "41,", ",1", "a,b", "1,2,3", "1;2"}) {
    EXPECT_FALSE(parsePosition(bad)) << bad;
  }
}

// Positions around (0, 0), roughly 111 km per degree.
class LocationSearch : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, on a new object, so the tests do not see one another's
  // records. Distances from (0, 0) are about 11 km for near, 334 for far, 111 for mid and 5.6 for
  // other-field, and differ in order from the insertion.
  void SetUp() override {
    c.add({{"id", "near"}, {"where_palvora_mobile_loc", "0.100000,0.000000"}});
    c.add({{"id", "far"}, {"where_palvora_mobile_loc", "3.000000,0.000000"}});
    c.add({{"id", "mid"}, {"where_palvora_mobile_loc", "0.000000,1.000000"}});
    c.add({{"id", "other-field"}, {"home_palvora_mobile_loc", "0.050000,0.000000"}});
    // Its first position is some 785 km from the origin and its second about 56 km, so a 200 km
    // circle finds it through the second one.
    c.add({{"id", "both"},
           {"home_palvora_mobile_loc", "5.000000,5.000000"},
           {"where_palvora_mobile_loc", "0.000000,-0.500000"}});
    // An unreadable position, like a missing one below, leaves the record out of the results
    // without failing the search.
    c.add({{"id", "broken"}, {"where_palvora_mobile_loc", "north"}});
    c.add({{"id", "none"}, {"title", "no position"}});
  }
  Catalogue c;
};

TEST_F(LocationSearch, CircleFindsNearestFirst) {
  struct Case {
    Params params;
    Ids ids;
  };
  // A missing latitude or longitude counts as 0, so latitude 3 alone puts the centre at (3, 0),
  // right on far. Without fieldName the position fields are searched together, which brings in
  // other-field. A sortBy replaces the order by distance, and paging applies after ordering.
  const Case cases[] = {
      {{{"distance", "200"}, {"fieldName", "where_palvora_mobile_loc"}}, {"near", "both", "mid"}},
      {{{"distance", "200"}}, {"other-field", "near", "both", "mid"}},
      {{{"distance", "20"}, {"latitude", "3"}}, {"far"}},
      {{{"distance", "50"}, {"longitude", "1.000000"}}, {"mid"}},
      {{{"distance", "200"}, {"sortBy", "id"}}, {"both", "mid", "near", "other-field"}},
      {{{"distance", "200"}, {"max", "2"}, {"page", "2"}}, {"both", "mid"}},
      {{{"distance", "200"}, {"customCondition", "{id : {$ne : 'near'}}"}},
       {"other-field", "both", "mid"}},
      {{{"distance", "1"}}, {}},
  };
  for (const auto& k : cases) {
    Params p = k.params;
    p["searchType"] = "circle";
    EXPECT_EQ(c.search(p, true).first, k.ids);
  }
}

TEST_F(LocationSearch, BoxAcceptsCornersInEitherOrder) {
  // Both entries describe the same rectangle, latitude -1 to 0.1 and longitude -1 to 1, with the
  // corners swapped.
  for (const auto& [lat, lon] : std::vector<std::pair<std::string, std::string>>{
           {"-1.000000,0.100000", "-1.000000,1.000000"},
           {"0.100000,-1.000000", "1.000000,-1.000000"}}) {
    const auto [ids, total] =
        c.search({{"searchType", "box"}, {"latitude", lat}, {"longitude", lon}}, true);
    // Edges count as inside; the newest comes first.
    EXPECT_EQ(ids, (Ids{"both", "other-field", "mid", "near"})) << lat << " " << lon;
    EXPECT_EQ(total, 4u);
  }
  // The (5, 5) position of "both" lies in this box but is stored under the other field, so naming
  // the field must leave nothing.
  const auto [ids, total] = c.search({{"searchType", "box"},
                                      {"latitude", "4,6"},
                                      {"longitude", "4,6"},
                                      {"fieldName", "where_palvora_mobile_loc"}},
                                     true);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
}  // namespace palvora::emulator
