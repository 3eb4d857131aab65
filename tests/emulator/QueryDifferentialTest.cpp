// The SQL search engine against the in-memory reference engine: the same parameters over the
// same stored objects must give the same page, in the same order, and the same total. The
// objects and conditions are generated from a fixed seed over values that test the type rules
// (numbers against numbers, texts against texts, booleans as 1 and 0, null and absent fields,
// lists that hold a value, values SQLite reads inexactly), plus every condition of the fuzz
// corpus; hostile field names and values check that nothing reaches SQL text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "query/QueryEngine.h"
#include "stores/ContentRepository.h"
#include "stores/Store.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;
using palvora::testing::TempDir;
using Params = std::map<std::string, std::string>;

ParamLookup lookup(const Params& params) {
  return [params](const std::string& name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
}

const char* const kLoc = "where_palvora_mobile_loc";
const char* const kHome = "home_palvora_mobile_loc";

// Field names: plain, with blanks and commas, SQL and JSON-path metacharacters, and names no
// JSON path can name (tested in memory only).
const std::vector<std::string>& fieldNames() {
  static const std::vector<std::string> names = {
      "n",      "t", "tag", "first name", "a,b", "x'); DROP TABLE contents; --", "$.n", "q\"uote",
      "back\\", "",  "é",   "[0]",        "k.l",
  };
  return names;
}

// Values for the type rules; the ones SQLite cannot read exactly come last.
const std::vector<Json>& fieldValues() {
  static const std::vector<Json> values = [] {
    std::vector<Json> v = {
        0,
        1,
        -1,
        2,
        1995,
        9007199254740993,
        9223372036854775807LL,
        1.5,
        -0.0,
        0.1,
        1e300,
        2.0,
        true,
        false,
        nullptr,
        "",
        "a",
        "A",
        "Ann",
        "ann",
        "1995",
        "1",
        "\u00e9t\u00e9",
        "\u212A",
        "Zebra",
        "' OR 1=1 --",
        "x'')",
        Json::array(),
        Json::array({1, "a"}),
        Json::array({"x", "y"}),
        Json::array({true, nullptr}),
        Json::array({Json::array({1})}),
        Json::array({Json{{"k", 1}}}),
        Json::object(),
        Json{{"k", 1}},
    };
    v.push_back(std::string("x\0y", 3));
    v.push_back(std::uint64_t{18446744073709551615ull});
    return v;
  }();
  return values;
}

// Condition operands, written as the notation writes them.
const std::vector<std::string>& operands() {
  static const std::vector<std::string> texts = {
      "0",           "1",
      "-1",          "2",
      "1995",        "9007199254740993",
      "1.5",         "0.1",
      "1e300",       "2.0",
      "true",        "false",
      "null",        "''",
      "'a'",         "'A'",
      "'Ann'",       "'1995'",
      "'1'",         "'\\u00e9t\\u00e9'",
      "'Zebra'",     "'\\' OR 1=1 --'",
      "'x\\'\\')'",  "[]",
      "[1, 'a']",    "['x','y']",
      "{}",          "{k : 1}",
      "'x\\u0000y'", "18446744073709551615",
  };
  return texts;
}

std::string quotedName(const std::string& name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  Json object(bool scalarsOnly, bool exactOnly) {
    Json data = Json::object();
    const auto& values = fieldValues();
    // The last two values are the inexact ones; lists and objects sit before them.
    std::size_t limit = exactOnly ? values.size() - 2 : values.size();
    for (const auto& name : fieldNames()) {
      if (!chance(55)) continue;
      Json value = values[below(limit)];
      if (scalarsOnly) {
        while (value.is_array() || value.is_object() || value.is_null()) value = values[below(27)];
      }
      data[name] = value;
    }
    if (chance(60)) data[kLoc] = position();
    if (chance(25)) data[kHome] = position();
    if (chance(50)) data["palvora-lumivold:api-content-type"] = chance(70) ? "Book" : "Film";
    return data;
  }

  std::string position() {
    static const char* odd[] = {"95.0,10.0", "10.0,200.0", "-91.5,-181", "north", "1,2,3"};
    if (chance(8)) return odd[below(5)];
    std::uniform_real_distribution<double> lat(-3, 3);
    std::uniform_real_distribution<double> lon(-3, 3);
    // Some near the antimeridian and a pole.
    double la = lat(rng_);
    double lo = lon(rng_);
    if (chance(10)) lo += lo < 0 ? -177 : 177;
    if (chance(5)) la = 88 + la / 3;
    return std::to_string(la) + "," + std::to_string(lo);
  }

  std::string predicate() {
    const auto& ops = operands();
    const std::string& name = fieldNames()[below(fieldNames().size())];
    const std::string field = chance(50) && name == "n" ? "n" : quotedName(name);
    auto operand = [&] { return ops[below(ops.size())]; };
    auto scalarOperand = [&] {
      std::string o;
      do {
        o = operand();
      } while (o[0] == '[' || o[0] == '{');
      return o;
    };
    auto list = [&] {
      std::string out = "[";
      const std::size_t n = below(4);
      for (std::size_t k = 0; k < n; ++k) out += (k ? ", " : "") + operand();
      return out + "]";
    };
    auto rangeOperand = [&] {
      static const char* r[] = {"0",
                                "1",
                                "1.5",
                                "1995",
                                "-1",
                                "'a'",
                                "'A'",
                                "''",
                                "'Zebra'",
                                "'\\u00e9'",
                                "9007199254740992",
                                "18446744073709551615"};
      return std::string(r[below(12)]);
    };
    switch (below(11)) {
      case 0:
      case 1:
        return field + " : " + operand();
      case 2:
        return field + " : {$ne : " + operand() + "}";
      case 3:
        return field + " : {$exists : " + (chance(50) ? "true" : "false") + "}";
      case 4:
        return field + " : {$in : " + list() + "}";
      case 5:
        return field + " : {$all : " + list() + "}";
      case 6:
        return field + " : {$regex : " + (chance(50) ? "'^a'" : "/^A|1/i") + "}";
      case 7:
        return field + " : {$gt : " + rangeOperand() + "}";
      case 8:
        return field + " : {$lte : " + rangeOperand() + ", $gte : " + rangeOperand() + "}";
      case 9:
        return field + " : {$lt : " + rangeOperand() + "}";
      default:
        return field + " : " + scalarOperand();
    }
  }

  std::string condition() {
    std::string out = "{";
    const std::size_t n = below(4);
    for (std::size_t k = 0; k < n; ++k) out += (k ? ", " : "") + predicate();
    return out + "}";
  }

  // Every parameter but the condition.
  Params frame(bool location) {
    Params p;
    if (chance(50)) p["max"] = std::to_string(1 + below(12));
    if (chance(40)) p["page"] = std::to_string(below(4));
    if (chance(50)) {
      const auto& names = fieldNames();
      p["sortBy"] = chance(20) ? std::string(kLoc) : names[below(names.size())];
      if (chance(50)) p["sortOrder"] = chance(50) ? "descending" : "ascending";
    }
    if (chance(20)) p["path"] = chance(50) ? "/lumivoldcontents" : "/elsewhere/";
    if (chance(15)) p["contentType"] = chance(80) ? "palvora-lumivold:lumivold" : "other";
    if (chance(15)) {
      static const char* texts[] = {"a", "ANN", "k", "\u00c9T", "1995", "50%", "x_y", "\"", "ze"};
      p["searchText"] = texts[below(9)];
    }
    if (location) {
      if (chance(60)) {
        p["searchType"] = "circle";
        static const char* km[] = {"1", "50", "150", "400", "20000"};
        p["distance"] = km[below(5)];
        static const char* lat[] = {"0", "1.5", "-2", "89.5", "90", "-90"};
        static const char* lon[] = {"0", "179.9", "-179.5", "540", "2"};
        p["latitude"] = lat[below(6)];
        p["longitude"] = lon[below(5)];
      } else {
        p["searchType"] = "box";
        static const char* ranges[] = {"-1,1", "2,-3", "0,0.5", "-100,100", "85,95"};
        p["latitude"] = ranges[below(5)];
        p["longitude"] = ranges[below(5)];
      }
      if (chance(30)) p["fieldName"] = chance(70) ? kLoc : (chance(50) ? kHome : "t");
    }
    return p;
  }

 private:
  std::mt19937 rng_;
};

struct Outcome {
  std::vector<std::int64_t> page;
  std::size_t total = 0;
  bool operator==(const Outcome& o) const { return page == o.page && total == o.total; }
};

std::string describe(const Outcome& o) {
  std::ostringstream out;
  out << "total " << o.total << ", page [";
  for (auto seq : o.page) out << ' ' << seq;
  return out.str() + " ]";
}

class QueryDifferential : public ::testing::Test {
 protected:
  // One application per kind of data: lists and everything mixed, scalars only, and one
  // without the values SQLite reads inexactly.
  void SetUp() override {
    store_ = std::make_unique<Store>(dir_.path());
    repository_ = std::make_unique<ContentRepository>(*store_);
  }

  void fill(const std::string& app, int count, bool scalarsOnly, bool exactOnly,
            std::uint32_t seed) {
    Generator g(seed);
    store_->transaction([&] {
      for (int i = 0; i < count; ++i) {
        const std::string path =
            (g.chance(85) ? "/lumivoldcontents/" : "/elsewhere/") + std::to_string(i);
        const bool byUser = g.chance(30);
        repository_->insert(app, path, g.chance(90) ? "palvora-lumivold:lumivold" : "other",
                            g.object(scalarsOnly, exactOnly), byUser ? "ann" : app, byUser,
                            1000 + i);
      }
    });
  }

  // Runs both engines; false (with a message) when they differ.
  ::testing::AssertionResult same(const std::string& app, const Params& params, bool location,
                                  const std::optional<std::string>& viewer) {
    std::string error;
    const auto query = ContentQuery::fromParameters(lookup(params), location, &error);
    if (!query) return ::testing::AssertionSuccess();  // refused alike: not a search
    const auto records = repository_->snapshot(app);
    auto outcome = [](const ContentQuery::Result& r) {
      Outcome o;
      o.total = r.total;
      for (const auto& record : r.page) o.page.push_back(record->seq);
      return o;
    };
    const Outcome reference = outcome(query->run(*records, viewer));
    const Outcome sql = outcome(query->run(*repository_, app, viewer));
    if (reference == sql) return ::testing::AssertionSuccess();
    std::ostringstream message;
    message << "app " << app << (viewer ? " viewer " + *viewer : "") << "\n";
    for (const auto& [k, v] : params) message << "  " << k << " = " << v << "\n";
    message << "  reference: " << describe(reference) << "\n  sql:       " << describe(sql);
    return ::testing::AssertionFailure() << message.str();
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ContentRepository> repository_;
};

TEST_F(QueryDifferential, GeneratedObjectsAndConditions) {
  fill("mixed", 400, false, false, 7);
  fill("scalars", 300, true, true, 8);
  fill("exact", 300, false, true, 9);
  Generator g(42);
  int compared = 0;
  for (int round = 0; round < 2; ++round) {  // the second round runs with the indexes made
    for (const std::string app : {"mixed", "scalars", "exact"}) {
      for (int k = 0; k < 250; ++k) {
        const bool location = g.chance(20);
        Params params = g.frame(location);
        params["customCondition"] = g.condition();
        const std::optional<std::string> viewer =
            g.chance(15) ? std::optional<std::string>("ann") : std::nullopt;
        EXPECT_TRUE(same(app, params, location, viewer));
        ++compared;
      }
    }
  }
  EXPECT_GT(repository_->indexes().count("mixed"), 0u);
  EXPECT_EQ(compared, 1500);
}

TEST_F(QueryDifferential, FuzzCorpusConditions) {
  fill("mixed", 200, false, false, 11);
  const std::filesystem::path corpus =
      std::filesystem::path(PALVORA_SOURCE_DIR) / "fuzz" / "corpus" / "condition";
  Generator g(5);
  std::size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = text.substr(0, text.find('\0'));  // a seed may carry an object after a NUL
    ++read;
    for (int k = 0; k < 20; ++k) {
      Params params = g.frame(false);
      params["customCondition"] = text;
      EXPECT_TRUE(same("mixed", params, false, std::nullopt)) << entry.path();
    }
  }
  EXPECT_GE(read, 10u);
}

// Field names and values made of SQL and JSON-path syntax are only ever names and values.
TEST_F(QueryDifferential, HostileNamesAndValuesStayData) {
  const std::vector<std::string> hostile = {
      "x' OR '1'='1",
      "x'); DROP TABLE contents; --",
      "$.n",
      "a\") OR 1 --",
      "*/ /*",
      "n', '$.t",
      "x'' || ''",
      "?1",
      "%",
      "\u00e9'",
  };
  int i = 0;
  for (const auto& name : hostile) {
    for (const auto& value : hostile) {
      ++i;
      repository_->insert("h", "/lumivoldcontents/" + std::to_string(i), "t",
                          Json{{name, value}, {"n", i}}, "h", false, i);
    }
  }
  for (const auto& name : hostile) {
    for (const auto& value : hostile) {
      std::string escaped;
      for (char c : value) {
        if (c == '\'' || c == '\\') escaped += '\\';
        escaped += c;
      }
      const std::string v = "'" + escaped + "'";
      for (const std::string& condition :
           {"{" + quotedName(name) + " : " + v + "}",
            "{" + quotedName(name) + " : {$gte : " + v + "}, n : {$lt : 50}}",
            "{" + quotedName(name) + " : {$in : [" + v + ", 'z']}}"}) {
        EXPECT_TRUE(
            same("h", {{"customCondition", condition}, {"sortBy", name}}, false, std::nullopt));
        EXPECT_TRUE(same("h", {{"customCondition", condition}, {"searchText", value}}, false,
                         std::nullopt));
      }
    }
    // Each value selects exactly the objects that hold it under that name.
    const auto query = ContentQuery::fromParameters(
        lookup({{"customCondition", "{" + quotedName(name) + " : {$exists : true}}"},
                {"max", "1000"}}),
        false, nullptr);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->run(*repository_, "h", std::nullopt).total, hostile.size()) << name;
  }
  EXPECT_EQ(repository_->snapshot("h")->size(), hostile.size() * hostile.size());
}

// Enough objects that the indexes and the narrowing matter, few enough for every test run.
TEST_F(QueryDifferential, TenThousandObjects) {
  store_->transaction([&] {
    for (int i = 0; i < 10000; ++i) {
      Json data = {
          {"n", i},
          {"shelf", i % 97},
          {"author", i % 10 == 0 ? "Ann" : "Bob " + std::to_string(i % 13)},
          {"title", "Title " + std::to_string((i * 7919) % 10007)},
          {kLoc, std::to_string(-60 + (i % 120)) + "," + std::to_string(-170 + (i % 340))}};
      if (i % 50 == 0) data["tags"] = Json::array({"x", i % 7});
      repository_->insert("big", "/lumivoldcontents/" + std::to_string(i), "t", data, "big", false,
                          i);
    }
  });
  const std::vector<std::pair<Params, bool>> cases = {
      {{{"customCondition", "{author : 'Ann'}"}}, false},
      {{{"customCondition", "{shelf : 42}"}, {"max", "1000"}}, false},
      // 103 matches: pages that end before, at and after the last one (the total is taken
      // from a page that is not full, and counted otherwise).
      {{{"customCondition", "{shelf : 42}"}, {"max", "10"}, {"page", "11"}}, false},
      {{{"customCondition", "{shelf : 42}"}, {"max", "10"}, {"page", "12"}}, false},
      {{{"customCondition", "{shelf : 42}"}, {"max", "103"}}, false},
      {{{"customCondition", "{shelf : 42}"}, {"max", "1"}, {"page", "103"}}, false},
      {{{"customCondition", "{shelf : 42}"}, {"max", "1"}, {"page", "104"}}, false},
      {{{"customCondition", "{n : {$gte : 5000, $lt : 5100}}"}, {"sortBy", "n"}}, false},
      {{{"customCondition", "{n : {$gt : 100}}"},
        {"sortBy", "title"},
        {"sortOrder", "descending"},
        {"page", "7"}},
       false},
      {{{"customCondition", "{tags : 3}"}, {"sortBy", "n"}}, false},
      {{{"customCondition", "{tags : {$in : ['x', 5]}}"}, {"max", "1000"}}, false},
      {{{"searchText", "title 99"}}, false},
      {{{"sortBy", "title"}, {"page", "900"}}, false},
      {{{"searchType", "circle"}, {"distance", "300"}, {"latitude", "10"}, {"longitude", "20"}},
       true},
      {{{"searchType", "box"}, {"latitude", "0,5"}, {"longitude", "-20,20"}}, true},
  };
  for (const auto& [params, location] : cases) {
    EXPECT_TRUE(same("big", params, location, std::nullopt));
  }
  const auto query = ContentQuery::fromParameters(
      lookup({{"customCondition", "{n : {$gte : 5000, $lt : 5100}}"}, {"sortBy", "n"}}), false,
      nullptr);
  const auto result = query->run(*repository_, "big", std::nullopt);
  ASSERT_EQ(result.total, 100u);
  ASSERT_EQ(result.page.size(), 10u);
  EXPECT_EQ(result.page[0]->data["n"], 5000);
  EXPECT_EQ(result.page[9]->data["n"], 5009);
}

// Every shape the SQL engine plans for, over stores where the folder and content type cover
// every object (so they drop out of the SQL) and where they do not, with several pages: the
// plans chosen by the count (a condition's matches or the newest-first order, the sort
// field's index or the condition's) must give the reference engine's answer.
struct Shape {
  const char* name;
  Params params;
  bool location = false;
  bool asReader = false;
};

const std::vector<Shape>& searchShapes() {
  static const std::vector<Shape> shapes = {
      {"equality", {{"customCondition", "{shelf : 7}"}}},
      {"equality on two fields", {{"customCondition", "{shelf : 7, author : 'Ann'}"}}},
      {"narrow range sorted",
       {{"customCondition", "{n : {$gte : 900, $lt : 960}}"}, {"sortBy", "n"}}},
      {"wide range sorted", {{"customCondition", "{n : {$gt : 1000}}"}, {"sortBy", "n"}}},
      {"wide range descending",
       {{"customCondition", "{n : {$gte : 1000}}"}, {"sortBy", "n"}, {"sortOrder", "descending"}}},
      {"wide range unsorted", {{"customCondition", "{n : {$gte : 300}}"}}},
      {"sort alone", {{"sortBy", "title"}}},
      {"sort alone descending", {{"sortBy", "title"}, {"sortOrder", "descending"}}},
      {"sort by a field most lack", {{"sortBy", "rare"}}},
      {"sort on a field with a few matches on another",
       {{"customCondition", "{rare : {$exists : true}}"},
        {"sortBy", "n"},
        {"sortOrder", "descending"}}},
      {"sort on a field with many matches on another",
       {{"customCondition", "{half : 1}"}, {"sortBy", "title"}}},
      {"many matches, newest first", {{"customCondition", "{half : 0}"}}},
      {"in", {{"customCondition", "{shelf : {$in : [1, 2, 3]}}"}}},
      {"all", {{"customCondition", "{shelf : {$all : [7]}}"}}},
      {"exists", {{"customCondition", "{rare : {$exists : true}}"}}},
      {"exists false", {{"customCondition", "{rare : {$exists : false}}"}}},
      {"not equal", {{"customCondition", "{author : {$ne : 'Bob'}}"}}},
      {"not equal, lists in the field", {{"customCondition", "{tags : {$ne : 'x'}}"}}},
      {"owner", {}, false, true},
      {"owner with a condition", {{"customCondition", "{half : 1}"}}, false, true},
      {"sub-folder", {{"path", "/books/sub"}}},
      {"sub-folder sorted", {{"path", "/books/sub"}, {"sortBy", "n"}}},
      {"other content type", {{"contentType", "film"}}},
      {"text", {{"searchText", "title 1"}}},
      {"circle",
       {{"searchType", "circle"}, {"distance", "30"}, {"latitude", "0.5"}, {"longitude", "0.5"}},
       true},
      {"box", {{"searchType", "box"}, {"latitude", "0.2,0.4"}, {"longitude", "0,1"}}, true},
  };
  return shapes;
}

// Objects of a store of 2000: a shelf, a number, a title, an author (Ann for one in ten), a
// field "half" and, for one in a hundred, "rare"; some hold a list of tags. One in ten is
// owned by the user "reader", one in twenty lives in /books/sub.
Json shapeObject(int i) {
  Json data = {{"shelf", i % 200},
               {"n", i},
               {"title", "Title " + std::to_string((i * 7919) % 2003)},
               {"author", i % 10 == 0 ? "Ann" : "Bob"},
               {"half", i % 2},
               {kLoc, std::to_string((i / 50) * 0.02) + "," + std::to_string((i % 50) * 0.02)}};
  if (i % 100 == 0) data["rare"] = i % 300;
  if (i % 40 == 0) data["tags"] = Json::array({"x", i % 3});
  return data;
}

// Object i of fillShapes, stored in `app`.
void insertShape(ContentRepository& repository, const std::string& app, const std::string& type,
                 int i) {
  const bool reader = i % 10 == 3;
  repository.insert(app, (i % 20 == 5 ? "/books/sub/" : "/books/") + std::to_string(i), type,
                    shapeObject(i), reader ? "reader" : app, reader, 1000 + i);
}

void fillShapes(ContentRepository& repository, const std::string& app, const std::string& type) {
  for (int i = 0; i < 2000; ++i) insertShape(repository, app, type, i);
}

// Every shape of searchShapes on `app` in both engines, on two pages; false when they differ.
::testing::AssertionResult everyShapeAgrees(ContentRepository& repository, const std::string& app) {
  for (const Shape& shape : searchShapes()) {
    for (const char* page : {"1", "3"}) {
      Params params = shape.params;
      if (!params.count("path")) params["path"] = "/books";
      if (!params.count("contentType")) params["contentType"] = "book";
      params["page"] = page;
      params["max"] = "7";
      const auto viewer = shape.asReader ? std::optional<std::string>("reader") : std::nullopt;
      const auto query = ContentQuery::fromParameters(lookup(params), shape.location, nullptr);
      if (!query) return ::testing::AssertionFailure() << shape.name << ": refused";
      // The SQL engine first: its search is the first after the writes.
      const auto sql = query->run(repository, app, viewer);
      const auto reference = query->run(*repository.snapshot(app), viewer);
      std::vector<std::int64_t> a, b;
      for (const auto& r : reference.page) a.push_back(r->seq);
      for (const auto& r : sql.page) b.push_back(r->seq);
      if (sql.total != reference.total || a != b) {
        return ::testing::AssertionFailure()
               << shape.name << " page " << page << ": sql total " << sql.total << " (" << b.size()
               << " on the page), reference " << reference.total << " (" << a.size() << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(QueryDifferential, EveryShapeOnEveryPlan) {
  store_->transaction([&] { fillShapes(*repository_, "solo", "book"); });
  // The same objects beside another application, and one whose objects have two types and
  // lie in two folders (the type and folder then stay in the SQL).
  TempDir otherDir;
  Store other(otherDir.path());
  ContentRepository shared(other);
  other.transaction([&] {
    fillShapes(shared, "one", "book");
    fillShapes(shared, "two", "book");
    shared.insert("two", "/films/1", "film", Json{{"shelf", 7}, {"n", 5}, {"title", "Z"}}, "two",
                  false, 1);
  });
  struct Target {
    ContentRepository* repository;
    const char* app;
  };
  for (const Target& target :
       {Target{repository_.get(), "solo"}, Target{&shared, "one"}, Target{&shared, "two"}}) {
    for (int round = 0; round < 2; ++round) {  // the second with the indexes and statistics made
      for (const Shape& shape : searchShapes()) {
        for (const char* page : {"1", "2", "9", "40"}) {
          Params params = shape.params;
          if (!params.count("path")) params["path"] = "/books";
          if (!params.count("contentType")) params["contentType"] = "book";
          params["page"] = page;
          params["max"] = "7";
          const auto viewer = shape.asReader ? std::optional<std::string>("reader") : std::nullopt;
          std::string error;
          const auto query = ContentQuery::fromParameters(lookup(params), shape.location, &error);
          ASSERT_TRUE(query) << shape.name << ": " << error;
          const auto reference = query->run(*target.repository->snapshot(target.app), viewer);
          const auto sql = query->run(*target.repository, target.app, viewer);
          std::vector<std::int64_t> a, b;
          for (const auto& r : reference.page) a.push_back(r->seq);
          for (const auto& r : sql.page) b.push_back(r->seq);
          EXPECT_EQ(sql.total, reference.total)
              << target.app << ": " << shape.name << " page " << page;
          EXPECT_EQ(b, a) << target.app << ": " << shape.name << " page " << page;
        }
      }
    }
  }
}

// Creates in an application with indexes wait for their batch of index upkeep; the search
// that follows any write sees it: creates fewer than a batch, a batch filled by a create, the
// waiting objects replaced and removed, objects already indexed replaced and removed, writes
// rolled back (a batch among them), and a reset.
TEST_F(QueryDifferential, SearchesSeeEveryWriteWhileIndexUpkeepWaits) {
  store_->transaction([&] {
    for (int i = 0; i < 600; ++i) insertShape(*repository_, "w", "book", i);
  });
  ASSERT_TRUE(everyShapeAgrees(*repository_, "w"));  // makes the indexes
  ASSERT_GT(repository_->indexes().count("w"), 5u);
  auto waiting = [&] {
    return store_->queryInteger("SELECT count(*) FROM contents WHERE searchable = 0").value_or(-1);
  };
  int next = 600;
  auto create = [&](int count) {
    for (int k = 0; k < count; ++k) insertShape(*repository_, "w", "book", next++);
  };
  auto path = [](int i) { return (i % 20 == 5 ? "/books/sub/" : "/books/") + std::to_string(i); };
  struct Step {
    const char* name;
    std::function<void()> write;
    bool leavesWaiting;  // the write leaves creates waiting for their batch
  };
  const Step steps[] = {
      {"a few creates", [&] { create(5); }, true},
      {"waiting creates replaced, one removed",
       [&] {
         create(4);
         repository_->replace("w", path(next - 1), "book", shapeObject(7), 1);
         repository_->replace("w", path(next - 2), "book", Json{{"n", -5}, {"rare", 1}}, 1);
         ASSERT_TRUE(repository_->remove("w", path(next - 3)));
       },
       true},
      {"indexed objects replaced and removed",
       [&] {
         repository_->replace("w", path(10), "book", shapeObject(3), 2);
         repository_->replace("w", path(40), "book", Json{{"shelf", 7}, {"tags", {7}}}, 2);
         ASSERT_TRUE(repository_->remove("w", path(11)));
       },
       false},
      {"a batch filled by a create, and some after it",
       [&] { create(SearchIndexes::kBatchCreates + 3); }, true},
      {"creates rolled back",
       [&] {
         EXPECT_THROW(store_->transaction([&] {
           create(3);
           throw std::runtime_error("rolled back");
         }),
                      std::runtime_error);
         next -= 3;
       },
       false},
      {"a batch rolled back, then creates that take its sequence numbers again",
       [&] {
         EXPECT_THROW(store_->transaction([&] {
           create(SearchIndexes::kBatchCreates);
           throw std::runtime_error("rolled back");
         }),
                      std::runtime_error);
         next -= SearchIndexes::kBatchCreates;
         create(4);
       },
       true},
      {"a reset, then creates",
       [&] {
         store_->resetApp("w");
         ASSERT_TRUE(everyShapeAgrees(*repository_, "w"));  // makes the indexes again
         create(6);
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    if (step.leavesWaiting) {
      EXPECT_GT(waiting(), 0);
    }
    EXPECT_TRUE(everyShapeAgrees(*repository_, "w"));
    EXPECT_EQ(waiting(), 0);
  }
}

// The types and folders an application has held decide whether a search's type and folder
// test anything: writes, removals and a reset keep that right.
TEST_F(QueryDifferential, TypesAndFoldersFollowWritesRemovalsAndResets) {
  auto check = [&](const char* step) {
    for (const Params& params :
         {Params{{"contentType", "a"}}, Params{{"contentType", "b"}}, Params{{"path", "/x"}},
          Params{{"path", "/y"}}, Params{{"contentType", "a"}, {"path", "/x"}, {"sortBy", "n"}}}) {
      EXPECT_TRUE(same("t", params, false, std::nullopt)) << step;
    }
  };
  for (int i = 0; i < 20; ++i) {
    repository_->insert("t", "/x/" + std::to_string(i), "a", Json{{"n", i}}, "t", false, i);
  }
  check("one type, one folder");
  repository_->insert("t", "/y/1", "b", Json{{"n", 100}}, "t", false, 100);
  check("a second type and folder");
  repository_->replace("t", "/x/3", "b", Json{{"n", 3}}, 101);
  check("a type replaced");
  repository_->remove("t", "/y/1");
  check("the second folder's object removed");
  store_->resetApp("t");
  check("after a reset");
  for (int i = 0; i < 5; ++i) {
    repository_->insert("t", "/y/" + std::to_string(i), "b", Json{{"n", i}}, "t", false, i);
  }
  check("refilled with the other type and folder");
}

// Data written before the search tables existed, or with their first layout (positions in a
// table with an index on the sequence number), is searchable after an upgrade, and the
// positions are kept in the current layout from then on.
TEST(QuerySchema, OlderDataIsPreparedForSearching) {
  const char* const firstLayout =
      "CREATE TABLE content_positions (seq INTEGER NOT NULL, app TEXT NOT NULL,"
      " field TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, odd INTEGER NOT NULL);"
      "CREATE INDEX content_positions_area ON content_positions (app, odd, lat, lon);"
      "CREATE INDEX content_positions_seq ON content_positions (seq);"
      "CREATE TABLE content_inexact (seq INTEGER PRIMARY KEY, app TEXT NOT NULL);"
      "CREATE INDEX content_inexact_app ON content_inexact (app);"
      "CREATE TABLE content_search_schema (name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
      "INSERT INTO content_search_schema VALUES ('side-tables', 1);"
      "INSERT INTO content_positions VALUES (1, 's', 'where_palvora_mobile_loc', 0.1, 0.1, 0);"
      "INSERT INTO content_positions VALUES (2, 's', 'where_palvora_mobile_loc', 5, 5, 0);"
      "INSERT INTO content_inexact VALUES (3, 's');";
  // The second layout: positions keyed by (sequence, field), without the types and folders
  // an application has held.
  const char* const secondLayout =
      "CREATE TABLE content_positions (seq INTEGER NOT NULL, app TEXT NOT NULL,"
      " field TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, odd INTEGER NOT NULL,"
      " PRIMARY KEY (seq, field)) WITHOUT ROWID;"
      "CREATE INDEX content_positions_area ON content_positions (app, odd, lat, lon);"
      "CREATE TABLE content_inexact (seq INTEGER PRIMARY KEY, app TEXT NOT NULL);"
      "CREATE INDEX content_inexact_app ON content_inexact (app);"
      "CREATE TABLE content_search_schema (name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
      "INSERT INTO content_search_schema VALUES ('side-tables', 2);"
      "INSERT INTO content_positions VALUES (1, 's', 'where_palvora_mobile_loc', 0.1, 0.1, 0);"
      "INSERT INTO content_positions VALUES (2, 's', 'where_palvora_mobile_loc', 5, 5, 0);"
      "INSERT INTO content_inexact VALUES (3, 's');";
  for (const char* sideTables : {"", firstLayout, secondLayout}) {
    SCOPED_TRACE(!*sideTables                ? "no search tables"
                 : sideTables == firstLayout ? "first layout of the search tables"
                                             : "second layout of the search tables");
    TempDir dir;
    {
      Store store(dir.path());
      store.addSchema(
          "CREATE TABLE contents (seq INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL,"
          " path TEXT NOT NULL, content_type TEXT NOT NULL, data TEXT NOT NULL,"
          " owner_id TEXT NOT NULL, owned_by_user INTEGER NOT NULL, created_ms INTEGER NOT NULL,"
          " updated_ms INTEGER NOT NULL, UNIQUE (app, path))");
      const char* rows[] = {R"({"where_palvora_mobile_loc":"0.1,0.1","n":1})",
                            R"({"where_palvora_mobile_loc":"5,5","n":2})",
                            R"({"s":"a\u0000b","n":3})"};
      int i = 0;
      for (const char* data : rows) {
        ++i;
        store.exec(
            "INSERT INTO contents (app, path, content_type, data, owner_id, owned_by_user,"
            " created_ms, updated_ms) VALUES ('s', ?, 't', ?, 's', 0, 1, 1)",
            {"/c/" + std::to_string(i), std::string(data)});
      }
      if (*sideTables) store.addSchema(sideTables);
    }
    Store store(dir.path());
    ContentRepository repository(store);
    auto run = [&](const Params& params, bool location) {
      const auto query = ContentQuery::fromParameters(lookup(params), location, nullptr);
      std::vector<std::string> paths;
      for (const auto& r : query->run(repository, "s", std::nullopt).page) {
        paths.push_back(r->path);
      }
      return paths;
    };
    EXPECT_EQ(run({{"searchType", "circle"}, {"distance", "50"}}, true),
              std::vector<std::string>{"/c/1"});
    EXPECT_EQ(run({{"searchType", "box"}, {"latitude", "4,6"}, {"longitude", "4,6"}}, true),
              std::vector<std::string>{"/c/2"});
    EXPECT_EQ(run({{"customCondition", "{s : {$lt : 'a\\u0000c'}}"}}, false),
              std::vector<std::string>{"/c/3"});
    EXPECT_EQ(run({{"sortBy", "n"}, {"sortOrder", "descending"}}, false),
              (std::vector<std::string>{"/c/3", "/c/2", "/c/1"}));
    // The types and folders the stored objects had are known: searches by them answer alike
    // whether or not they test anything.
    EXPECT_EQ(run({{"contentType", "t"}, {"path", "/c"}, {"sortBy", "n"}}, false),
              (std::vector<std::string>{"/c/1", "/c/2", "/c/3"}));
    EXPECT_TRUE(run({{"contentType", "other"}}, false).empty());
    EXPECT_TRUE(run({{"path", "/d"}}, false).empty());
    repository.insert("s", "/d/5", "other", Json::parse(R"({"n":5})"), "s", false, 2);
    EXPECT_EQ(run({{"contentType", "other"}}, false), std::vector<std::string>{"/d/5"});
    EXPECT_EQ(run({{"path", "/c"}, {"sortBy", "n"}}, false),
              (std::vector<std::string>{"/c/1", "/c/2", "/c/3"}));
    repository.remove("s", "/d/5");
    // Positions written, replaced and removed after the upgrade.
    repository.insert("s", "/c/4", "t", Json::parse(R"({"where_palvora_mobile_loc":"0.2,0.2"})"),
                      "s", false, 2);
    repository.replace("s", "/c/1", "t", Json::parse(R"({"where_palvora_mobile_loc":"5.1,5"})"), 3);
    repository.remove("s", "/c/2");
    EXPECT_EQ(run({{"searchType", "circle"}, {"distance", "50"}}, true),
              std::vector<std::string>{"/c/4"});
    EXPECT_EQ(run({{"searchType", "box"}, {"latitude", "4,6"}, {"longitude", "4,6"}}, true),
              std::vector<std::string>{"/c/1"});
    EXPECT_FALSE(
        store.queryInteger("SELECT 1 FROM sqlite_master WHERE name = 'content_positions_seq'"));
  }
}

}  // namespace
}  // namespace palvora::emulator

namespace palvora::emulator {
namespace {

std::size_t keyIndexes(Store& store) {
  return static_cast<std::size_t>(
      store
          .queryInteger("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                        "'contents_key_%'")
          .value_or(0));
}

// Indexes are made per application and field on first use, up to a limit, kept in the data
// directory, and dropped with the application's data.
TEST(QueryIndexes, MadeOnFirstUseLimitedKeptAndDroppedOnReset) {
  palvora::testing::TempDir dir;
  const std::size_t fields = SearchIndexes::kMaxPerApp + 4;
  {
    Store store(dir.path());
    ContentRepository repository(store);
    for (int i = 0; i < 50; ++i) {
      Json data = Json::object();
      for (std::size_t f = 0; f < fields; ++f) data["f" + std::to_string(f)] = (i + f) % 7;
      repository.insert("a", "/c/" + std::to_string(i), "t", data, "a", false, i);
      repository.insert("b", "/c/" + std::to_string(i), "t", data, "b", false, i);
    }
    for (std::size_t f = 0; f < fields; ++f) {
      const std::string name = "f" + std::to_string(f);
      const auto query = ContentQuery::fromParameters(
          [&](const std::string& p) -> std::optional<std::string> {
            if (p == "customCondition") return "{" + name + " : {$gte : 3}}";
            if (p == "sortBy") return name;
            return std::nullopt;
          },
          false, nullptr);
      ASSERT_TRUE(query);
      const auto sql = query->run(repository, "a", std::nullopt);
      const auto reference = query->run(*repository.snapshot("a"), std::nullopt);
      EXPECT_EQ(sql.total, reference.total) << name;
      ASSERT_EQ(sql.page.size(), reference.page.size());
      for (std::size_t k = 0; k < sql.page.size(); ++k) {
        EXPECT_EQ(sql.page[k]->seq, reference.page[k]->seq) << name;
      }
    }
    EXPECT_EQ(repository.indexes().count("a"), SearchIndexes::kMaxPerApp);
    EXPECT_EQ(repository.indexes().count("b"), 0u);
    EXPECT_EQ(keyIndexes(store), SearchIndexes::kMaxPerApp);
  }
  Store store(dir.path());
  ContentRepository repository(store);
  EXPECT_EQ(repository.indexes().count("a"), SearchIndexes::kMaxPerApp);
  store.resetApp("a");
  EXPECT_EQ(repository.indexes().count("a"), 0u);
  EXPECT_EQ(keyIndexes(store), 0u);
  EXPECT_EQ(repository.snapshot("b")->size(), 50u);
}

// SQLite plans a statement again after a schema change with the values bound at that moment,
// and may then keep a plan that holds for that value only: a cached "count(*) ... WHERE app = ?"
// that ran before application a's first search index (WHERE app = 'a') was made would count
// a's index for b too. Counts and lists of every application stay right across index creation.
TEST(QueryIndexes, CachedStatementsStayRightForEveryApplicationOnceAnIndexIsMade) {
  palvora::testing::TempDir dir;
  Store store(dir.path());
  ContentRepository repository(store);
  for (int i = 0; i < 5; ++i) {
    repository.insert("a", "/c/" + std::to_string(i), "t", Json{{"v", i}}, "a", false, i);
  }
  repository.insert("b", "/c/0", "t", Json{{"w", 1}}, "b", false, 0);
  ASSERT_EQ(repository.count("a"), 5);
  ASSERT_EQ(repository.count("b"), 1);
  const auto query = ContentQuery::fromParameters(
      [](const std::string& p) -> std::optional<std::string> {
        if (p == "customCondition") return std::string("{v : {$gte : 1}}");
        if (p == "sortBy") return std::string("v");
        return std::nullopt;
      },
      false, nullptr);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->run(repository, "a", std::nullopt).total, 4);  // makes a's index on v
  ASSERT_EQ(repository.indexes().count("a"), 1u);
  for (int b = 1; b <= 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(repository.count("a"), 5);
    EXPECT_EQ(repository.count("b"), b);
    EXPECT_EQ(repository.snapshot("b")->size(), static_cast<std::size_t>(b));
    repository.insert("b", "/c/" + std::to_string(b), "t", Json{{"w", b}}, "b", false, b);
  }
}

// An index made by an earlier version (the application as its first column, or one holding
// every object of its application, searchable or not) is made again in the current layout the
// first time its application searches, and answers alike.
TEST(QueryIndexes, IndexesOfTheEarlierLayoutAreMadeAgain) {
  for (const char* layout : {"app first", "every object"}) {
    SCOPED_TRACE(layout);
    palvora::testing::TempDir dir;
    std::string name;
    {
      Store store(dir.path());
      ContentRepository repository(store);
      for (int i = 0; i < 300; ++i) {
        repository.insert("a", "/c/" + std::to_string(i), "t", Json{{"n", i % 37}}, "a", false, i);
      }
      // The index as this version makes it, then as the earlier one did, under the same name.
      ContentQuery::fromParameters(lookup({{"sortBy", "n"}}), false, nullptr)
          ->run(repository, "a", std::nullopt);
      store.exec("SELECT name FROM content_search_indexes WHERE app = 'a' AND field = 'n'", {},
                 [&](const Row& row) { name = row.text(0); });
      ASSERT_FALSE(name.empty());
      store.exec("DROP INDEX " + name);
      store.exec("CREATE INDEX " + name + " ON contents (" +
                 (std::string(layout) == "app first" ? "app, " : "") +
                 sortKeyExpression(*jsonPathLiteral("n")) + ", seq DESC) WHERE app = 'a'");
    }
    Store store(dir.path());
    ContentRepository repository(store);
    const auto query = ContentQuery::fromParameters(
        lookup({{"customCondition", "{n : {$gte : 30}}"}, {"sortBy", "n"}, {"page", "3"}}), false,
        nullptr);
    const auto sql = query->run(repository, "a", std::nullopt);
    const auto reference = query->run(*repository.snapshot("a"), std::nullopt);
    EXPECT_EQ(sql.total, reference.total);
    ASSERT_EQ(sql.page.size(), reference.page.size());
    for (std::size_t k = 0; k < sql.page.size(); ++k) {
      EXPECT_EQ(sql.page[k]->seq, reference.page[k]->seq);
    }
    std::string made;
    store.exec("SELECT sql FROM sqlite_master WHERE name = ?", {name},
               [&](const Row& row) { made = row.text(0); });
    EXPECT_NE(made.find(" ON contents ((CASE"), std::string::npos) << made;
    EXPECT_NE(made.find(SearchIndexes::kIndexedTerm), std::string::npos) << made;
    EXPECT_EQ(repository.indexes().count("a"), 1u);
  }
}

std::int64_t unindexed(Store& store) {
  return store.queryInteger("SELECT count(*) FROM contents WHERE searchable = 0").value_or(-1);
}

// Creates a process ended without closing the store (as kill -9 does) left waiting for their
// batch of index upkeep are in the indexes as soon as the store opens again.
TEST(QueryIndexes, CreatesAStopLeftWaitingAreIndexedAtOpen) {
  palvora::testing::TempDir dir;
  const auto sorted = ContentQuery::fromParameters(
      lookup({{"sortBy", "n"}, {"sortOrder", "descending"}, {"max", "100"}}), false, nullptr);
  ASSERT_TRUE(sorted);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    {
      Store store(dir.path());
      ContentRepository repository(store);
      for (int i = 0; i < 50; ++i) {
        repository.insert("a", "/c/" + std::to_string(i), "t", Json{{"n", i}}, "a", false, i);
      }
      sorted->run(repository, "a", std::nullopt);  // makes the index on n
      for (int i = 50; i < 80; ++i) {
        repository.insert("a", "/c/" + std::to_string(i), "t", Json{{"n", i}}, "a", false, i);
      }
      if (unindexed(store) == 30) status = 0;
      // Ends here, the store still open: no destructor runs.
      ::_exit(status);
    }
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child left no creates waiting";
  {
    Store store(dir.path());  // the store alone: the creates are kept, still waiting
    EXPECT_EQ(unindexed(store), 30);
  }
  Store store(dir.path());
  ContentRepository repository(store);
  EXPECT_EQ(unindexed(store), 0);
  // Read by the index alone (no catch-up is needed): every create in it.
  repository.read([&](ContentRepository::Read& read) {
    ContentFilter all = ContentRepository::ofApplication("a");
    all.add(SearchIndexes::kIndexedTerm);
    all.add(sortKeyExpression(*jsonPathLiteral("n")) + " >= ?", {std::int64_t{0}});
    EXPECT_EQ(read.count(all), 80u);
  });
  const auto result = sorted->run(repository, "a", std::nullopt);
  EXPECT_EQ(result.total, 80u);
  ASSERT_EQ(result.page.size(), 80u);
  EXPECT_EQ(result.page.front()->data["n"], 79);
  EXPECT_EQ(result.page.back()->data["n"], 0);
}

// Creates left waiting when the store opens without room to index them: the store still
// opens, a search without room fails as a full disk does, and once there is room the search
// takes them in.
TEST(QueryIndexes, CreatesLeftWaitingOnAFullDiskAreTakenInByTheFirstSearchWithRoom) {
  palvora::testing::TempDir dir;
  const char* const fields[] = {"a", "b", "c", "d", "e", "f"};
  auto object = [&](int i) {
    Json data = Json::object();
    for (const char* f : fields) data[f] = "value " + std::to_string(i * 7919 % 1000) + f;
    return data;
  };
  const auto query = ContentQuery::fromParameters(
      lookup({{"customCondition",
               "{a : {$exists : true}, b : {$exists : true}, c : {$exists : true}, "
               "d : {$exists : true}, e : {$exists : true}, f : {$exists : true}}"}}),
      false, nullptr);
  ASSERT_TRUE(query);
  {
    Store store(dir.path());
    ContentRepository repository(store);
    for (int i = 0; i < 100; ++i) {
      repository.insert("a", "/c/" + std::to_string(i), "t", object(i), "a", false, i);
    }
    ASSERT_EQ(query->run(repository, "a", std::nullopt).total, 100u);  // makes six indexes
    for (int i = 100; i < 1000; ++i) {
      repository.insert("a", "/c/" + std::to_string(i), "t", object(i), "a", false, i);
    }
    ASSERT_EQ(unindexed(store), 900);
  }
  Store store(dir.path());
  const auto pages = store.queryInteger("PRAGMA page_count");
  ASSERT_TRUE(pages);
  store.exec("PRAGMA max_page_count = " + std::to_string(*pages));
  ContentRepository repository(store);  // opens all the same
  EXPECT_EQ(unindexed(store), 900);
  EXPECT_THROW(query->run(repository, "a", std::nullopt), StoreFullError);
  store.exec("PRAGMA max_page_count = 1000000");
  EXPECT_EQ(query->run(repository, "a", std::nullopt).total, 1000u);
  EXPECT_EQ(unindexed(store), 0);
}

// A search names the index it reads by; an index that went meanwhile (a reset of its
// application) leaves the statements to SQLite's choice, with the same answers.
TEST(QueryIndexes, StatementsWhoseIndexWentMeanwhileStillAnswer) {
  Store store(std::nullopt);
  ContentRepository repository(store);
  for (int i = 0; i < 40; ++i) {
    repository.insert("a", "/c/" + std::to_string(i), "t", Json{{"n", i % 4}}, "a", false, i);
    repository.insert("b", "/c/" + std::to_string(i), "t", Json{{"n", i}}, "b", false, i);
  }
  ContentFilter filter = ContentRepository::ofApplication("a");
  filter.add(sortKeyExpression(*jsonPathLiteral("n")) + " = ?", {std::int64_t{2}});
  repository.read([&](ContentRepository::Read& read) {
    for (const std::optional<std::string>& index :
         {std::optional<std::string>(), std::optional<std::string>("contents_key_gone")}) {
      const ContentFilter by = filter.by(index);
      EXPECT_EQ(read.count(by), 10u);
      EXPECT_TRUE(read.exists(by));
      const auto seqs = read.newest(by, 2, 3);
      ASSERT_EQ(seqs.size(), 3u);
      EXPECT_GT(seqs[0], seqs[1]);
      EXPECT_GT(seqs[1], seqs[2]);
      std::vector<std::int64_t> page;
      read.page(by, ContentOrder{}, 2, 3,
                [&](ContentRecord&& record) { page.push_back(record.seq); });
      EXPECT_EQ(page, seqs);
      // Two applications: the count reads the application's own objects.
      EXPECT_EQ(read.countApplication("a", ContentRepository::ofApplication("a").by(index)), 40u);
    }
  });
  store.resetApp("b");
  repository.read([&](ContentRepository::Read& read) {
    // Alone in the table, the application's count is the table's.
    EXPECT_EQ(read.countApplication("a", ContentRepository::ofApplication("a")), 40u);
    EXPECT_FALSE(read.heldObjects("b"));
  });
}

// Searches compose a statement per condition shape; the store keeps a bounded number of them
// and never drops one that is running (here, one whose row callback runs others).
TEST(QueryIndexes, StatementCacheStaysBoundedWhileStatementsRun) {
  Store store(std::nullopt);
  store.addSchema("CREATE TABLE t (n INTEGER)");
  for (int i = 0; i < 5; ++i) store.exec("INSERT INTO t (n) VALUES (?)", {std::int64_t{i}});
  std::int64_t sum = 0;
  int rows = 0;
  store.exec("SELECT n FROM t ORDER BY n", {}, [&](const Row& row) {
    ++rows;
    for (int k = 0; k < 100; ++k) {
      sum += store
                 .queryInteger("SELECT n + " + std::to_string(k) + " FROM t WHERE n = ?",
                               {row.integer(0)})
                 .value_or(-1000000);
    }
  });
  EXPECT_EQ(rows, 5);
  // Each of the 5 rows adds 100 * n + (0 + ... + 99).
  EXPECT_EQ(sum, 100 * (0 + 1 + 2 + 3 + 4) + 5 * 4950);
}

// --- free text: the SQL narrowing misses no match ----------------------------------------------

// Objects whose text tests how the SQL narrowing reads it: case, non-ASCII letters, the
// Kelvin sign and the long s (which fold to k and s), quotes and backslashes (escaped in the
// stored JSON), a NUL, numbers, key names, nested values and two values side by side.
std::vector<Json> trickyTextObjects() {
  return {
      Json{{"title", "\u212Aelvin Temperature"}},
      Json{{"t", "long \u017Fword"}},
      Json{{"q", "say \"hi\" to C:\\path\\file"}},
      Json{{"e", "Caf\u00e9 \u00dcn\u00efcode \u00c9T\u00c9"}},
      Json{{"key with Mixed", "value"}},
      Json{{"a", "first half"}, {"b", "second half"}},
      Json{{"list", {"nested", {{"deep", "Deep MixedCase Value"}}}}},
      Json{{"n", 12345}, {"s", "ab"}},
      Json{{"nul", std::string("before\0after", 12)}},
      Json{{"u", "MIXED case ASCII Title 0332598"}},
      Json{{"i", "\u0130stanbul"}},
      Json{{"plain", "kelvin sword title 0332598 half second"}},
  };
}

const std::vector<std::string>& trickyTexts() {
  static const std::vector<std::string> texts = {"kelvin",
                                                 "KELVIN",
                                                 "\u212Aelvin",
                                                 "elvin",
                                                 "temperature",
                                                 "\u017Fword",
                                                 "sword",
                                                 "SWORD",
                                                 "word",
                                                 "say \"hi\"",
                                                 "\"hi\"",
                                                 "C:\\path",
                                                 "\\file",
                                                 "h\\f",
                                                 "caf\u00e9",
                                                 "CAF\u00c9",
                                                 "\u00fcn\u00efcode",
                                                 "n\u00efc",
                                                 "\u00e9t\u00e9",
                                                 "mixed",
                                                 "Mixed",
                                                 "key with",
                                                 "value",
                                                 "half second",
                                                 "half\nsecond",
                                                 "first half",
                                                 "nested",
                                                 "deep mixedcase",
                                                 "123",
                                                 "ab",
                                                 "a",
                                                 "",
                                                 "after",
                                                 "before",
                                                 "e\\u0000a",
                                                 "title 0332598",
                                                 "TITLE 0332598",
                                                 "tanbul",
                                                 "istanbul",
                                                 "\u0130stanbul",
                                                 "xyz",
                                                 "%",
                                                 "_",
                                                 "a_b",
                                                 "50%",
                                                 "ASCII Title 033259",
                                                 "ixedCase Valu",
                                                 std::string(20, 'e'),
                                                 "second half",
                                                 "d half"};
  return texts;
}

// Every tricky text in both engines on `app`; false when one differs.
::testing::AssertionResult everyTextAgrees(ContentRepository& repository, const std::string& app) {
  for (const std::string& text : trickyTexts()) {
    const auto query = ContentQuery::fromParameters(lookup({{"searchText", text}, {"max", "100"}}),
                                                    false, nullptr);
    if (!query) continue;  // refused alike
    const auto sql = query->run(repository, app, std::nullopt);
    const auto reference = query->run(*repository.snapshot(app), std::nullopt);
    std::vector<std::int64_t> a, b;
    for (const auto& r : reference.page) a.push_back(r->seq);
    for (const auto& r : sql.page) b.push_back(r->seq);
    if (sql.total != reference.total || a != b) {
      return ::testing::AssertionFailure() << "text \"" << text << "\": sql total " << sql.total
                                           << ", reference " << reference.total;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string utf8(char32_t cp) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// What narrowing by ASCII text rests on: no character outside ASCII matches, in memory, a
// printable ASCII character other than k and s, so a value matching such a character holds it
// (in either case) in ASCII.
TEST(FreeTextFolding, NoNonAsciiCharacterMatchesPrintableAsciiButKAndS) {
  std::string ascii;
  for (char c = 0x20; c < 0x7F; ++c) {
    if (c != 'k' && c != 'K' && c != 's' && c != 'S') ascii += c;
  }
  std::vector<std::string> matching;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto search = TextSearch::compile(utf8(cp));
    if (search->contains(ascii)) matching.push_back(utf8(cp));
  }
  EXPECT_TRUE(matching.empty()) << matching.size() << " such characters, the first "
                                << (matching.empty() ? "" : matching.front());
  // And the two that fold into ASCII do match k and s.
  EXPECT_TRUE(TextSearch::compile("\u212A")->contains("k"));
  EXPECT_TRUE(TextSearch::compile("\u017F")->contains("S"));
}

// Tricky texts in both engines, and again after writes while creates wait for their batch of
// index upkeep: replacements and removals of waiting and indexed objects, a rollback, a reset.
TEST_F(QueryDifferential, FreeTextNarrowingMissesNoMatch) {
  const auto objects = trickyTextObjects();
  int next = 0;
  auto create = [&](int count) {
    for (int k = 0; k < count; ++k, ++next) {
      repository_->insert("ft", "/t/" + std::to_string(next), "t",
                          objects[static_cast<std::size_t>(next) % objects.size()], "ft", false,
                          next);
    }
  };
  auto waiting = [&] {
    return store_->queryInteger("SELECT count(*) FROM contents WHERE searchable = 0").value_or(-1);
  };
  create(3 * static_cast<int>(objects.size()));
  ASSERT_TRUE(everyTextAgrees(*repository_, "ft"));
  // A sorted search makes an index, so later creates wait for their batch.
  EXPECT_TRUE(same("ft", {{"searchText", "elvin"}, {"sortBy", "n"}}, false, std::nullopt));
  auto path = [](int i) { return "/t/" + std::to_string(i); };
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"creates waiting", [&] { create(5); }},
      {"waiting creates replaced, one removed",
       [&] {
         create(4);
         repository_->replace("ft", path(next - 1), "t", objects[0], 1);
         repository_->replace("ft", path(next - 2), "t", Json{{"x", "no such words"}}, 1);
         ASSERT_TRUE(repository_->remove("ft", path(next - 3)));
       }},
      {"indexed objects replaced and removed",
       [&] {
         repository_->replace("ft", path(1), "t", Json{{"x", "KELVIN now"}}, 2);
         repository_->replace("ft", path(0), "t", Json{{"x", "elvin gone"}}, 2);
         repository_->replace("ft", path(0), "t", Json{{"x", "plain again"}}, 3);
         ASSERT_TRUE(repository_->remove("ft", path(9)));
       }},
      {"a batch filled by creates", [&] { create(SearchIndexes::kBatchCreates + 2); }},
      {"a replacement and creates rolled back",
       [&] {
         EXPECT_THROW(store_->transaction([&] {
           repository_->replace("ft", path(2), "t", Json{{"x", "rolled"}}, 4);
           create(3);
           throw std::runtime_error("rolled back");
         }),
                      std::runtime_error);
         next -= 3;
       }},
      {"a reset, then creates",
       [&] {
         store_->resetApp("ft");
         create(static_cast<int>(objects.size()));
         EXPECT_TRUE(same("ft", {{"searchText", "elvin"}, {"sortBy", "n"}}, false, std::nullopt));
         create(5);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_TRUE(everyTextAgrees(*repository_, "ft"));
    EXPECT_EQ(waiting(), 0);
  }
}

}  // namespace
}  // namespace palvora::emulator
