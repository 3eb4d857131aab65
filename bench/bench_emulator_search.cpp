// Emulator search as the store grows: 10k and 100k stored objects, a table of search shapes,
// each measured three ways in one run and printed side by side as ratios:
//   Http    the whole request against an in-process emulator on loopback (one kept-alive
//           connection): authentication, parameter reading, the SQL engine and the reply;
//   Engine  the SQL engine alone (ContentQuery::run over the repository);
//   Floor   the same answer (first page of 10 and the count of every match, since every reply
//           carries the total) from a plain sqlite3 table with an ordinary index on each
//           column searched, in the same process; its SQL is printed per shape.
// The in-memory reference engine (over records already loaded) is measured too, for
// comparison. Each row says whether the search is within its bound (20 times the floor, or
// twice the floor plus one GET /health round trip) and how its cost grows from 10k to 100k
// (the exponent e of N^e).
//
// The shapes (see shapes()): equality on one and on two fields, a narrow range sorted by its
// field, wide ranges (half the objects) sorted up and down, a sort with no condition, a sort
// on one field with a condition on another, $in, $all, $exists, $ne, a user's own objects,
// a sub-folder, free text, circle and box. Every search also names the folder and content
// type, as the library sends them.
//
// After the benchmarks it reports creates per second without and with the searches' indexes
// (repository inserts on disk, and whole creates over HTTP; two stores filled alike, rounds of
// creates alternating between them, medians and the ratio of each round, and the ratio over the
// whole run: every create's time plus, at the end, what a search on each store first does,
// so index upkeep still waiting counts too), and the peak memory
// (VmHWM) of a palvora-emulator process serving 100k stored objects after a mixed run of the four
// searches over HTTP.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_emulator_search palvora-emulator
//   build/bench/bench/bench_emulator_search --benchmark_min_time=0.2
// The create comparisons alone, with more rounds (one command line):
//   build/bench/bench/bench_emulator_search --benchmark_filter=NONE
//       --extras=creates,http-creates --creates_rounds=31
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/Emulator.h"
#include "query/Condition.h"
#include "query/QueryEngine.h"
#include "stores/Store.h"

namespace {

using palvora::emulator::ContentQuery;
using palvora::emulator::ContentRepository;
using palvora::emulator::Emulator;
using palvora::emulator::GeoPoint;
using palvora::emulator::greatCircleKm;
using Json = nlohmann::json;
using Params = std::map<std::string, std::string>;

constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kLoc = "where_palvora_mobile_loc";
const int kSizes[] = {10000, 100000};

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Object i of a store of n: shelf i % (n / 10), number i, a title, an author (Ann for one
// in ten), a position on a grid of 100 columns 0.01 degrees apart, and for 100 objects at any
// size a field "rare". 100 are owned by the user "reader" and 100 live in the folder
// /lumivoldcontents/sub (so those searches find as many at every size).
Json object(int i, int n) {
  char title[32];
  std::snprintf(title, sizeof title, "Title %07d", (i * 7919) % 1000003);
  char position[48];
  std::snprintf(position, sizeof position, "%.6f,%.6f", (i / 100) * 0.01, (i % 100) * 0.01);
  Json o = {{"palvora-lumivold:api-content-type", "Book"},
            {"shelf", i % (n / 10)},
            {"n", i},
            {"title", title},
            {"author", i % 10 == 0 ? "Ann" : "Bob"},
            {kLoc, position}};
  if (i % (n / 100) == 0) o["rare"] = i;
  return o;
}
bool ownedByReader(int i, int n) { return i % (n / 100) == 7; }
std::string pathOf(int i, int n) {
  return (i % (n / 100) == 5 ? "/lumivoldcontents/sub/" : "/lumivoldcontents/") + std::to_string(i);
}

constexpr const char* kReader = "reader";
constexpr double kCircleLat = 0.045;
constexpr double kCircleLon = 0.505;
constexpr double kCircleKm = 2.0;

// One search shape: its parameters (beside the folder and content type the library sends with
// every search), and the floor's two statements over the plain table: the first page of 10
// and the count of every match (the reply carries the total). `{N2}` in them stands for N/2.
struct Shape {
  const char* name;
  Params params;
  bool location = false;
  bool asReader = false;  // searched with the user's token instead of the application's key
  const char* floorPage;
  const char* floorCount;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"Equality",
       {{"customCondition", "{shelf : 42}"}},
       false,
       false,
       "SELECT id, data FROM books WHERE shelf = 42 ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE shelf = 42"},
      {"Equality2",
       {{"customCondition", "{shelf : 42,'palvora-lumivold:api-content-type' : 'Book'}"}},
       false,
       false,
       "SELECT id, data FROM books WHERE shelf = 42 ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE shelf = 42"},
      {"Range",
       {{"customCondition", "{'n' : { $lt : {N2+100}, $gte : {N2} } }"},
        {"sortBy", "n"},
        {"sortOrder", "ascending"}},
       false,
       false,
       "SELECT id, data FROM books WHERE n >= {N2} AND n < {N2+100} ORDER BY n LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE n >= {N2} AND n < {N2+100}"},
      {"RangeWide",
       {{"customCondition", "{n : {$gt : {N2}}}"}, {"sortBy", "n"}},
       false,
       false,
       "SELECT id, data FROM books WHERE n > {N2} ORDER BY n LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE n > {N2}"},
      {"RangeDesc",
       {{"customCondition", "{n : {$gte : {N2}}}"}, {"sortBy", "n"}, {"sortOrder", "descending"}},
       false,
       false,
       "SELECT id, data FROM books WHERE n >= {N2} ORDER BY n DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE n >= {N2}"},
      {"Sort",
       {{"sortBy", "title"}},
       false,
       false,
       "SELECT id, data FROM books ORDER BY title LIMIT 10",
       "SELECT COUNT(*) FROM books"},
      {"SortOther",
       {{"customCondition", "{author : 'Ann'}"}, {"sortBy", "n"}, {"sortOrder", "descending"}},
       false,
       false,
       "SELECT id, data FROM books WHERE author = 'Ann' ORDER BY n DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE author = 'Ann'"},
      {"In",
       {{"customCondition", "{shelf : {$in : [1, 2, 3]}}"}},
       false,
       false,
       "SELECT id, data FROM books WHERE shelf IN (1, 2, 3) ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE shelf IN (1, 2, 3)"},
      {"All",
       {{"customCondition", "{shelf : {$all : [42]}}"}},
       false,
       false,
       "SELECT id, data FROM books WHERE shelf = 42 ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE shelf = 42"},
      {"Exists",
       {{"customCondition", "{rare : {$exists : true}}"}},
       false,
       false,
       "SELECT id, data FROM books WHERE rare >= 0 ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE rare >= 0"},
      {"Ne",
       {{"customCondition", "{author : {$ne : 'Bob'}}"}},
       false,
       false,
       "SELECT id, data FROM books WHERE author <> 'Bob' ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE author <> 'Bob'"},
      {"Owner",
       {},
       false,
       true,
       "SELECT id, data FROM books WHERE owner = 'reader' ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE owner = 'reader'"},
      {"Prefix",
       {{"path", "/lumivoldcontents/sub"}},
       false,
       false,
       "SELECT id, data FROM books WHERE path > '/lumivoldcontents/sub/' AND path < "
       "'/lumivoldcontents/sub0' ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE path > '/lumivoldcontents/sub/' AND path < "
       "'/lumivoldcontents/sub0'"},
      {"Text",
       {{"searchText", "title 0332598"}},
       false,
       false,
       "SELECT id, data FROM books WHERE title LIKE '%title 0332598%' ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE title LIKE '%title 0332598%'"},
      {"Circle",
       {{"searchType", "circle"},
        {"distance", std::to_string(kCircleKm)},
        {"latitude", std::to_string(kCircleLat)},
        {"longitude", std::to_string(kCircleLon)}},
       true,
       false,
       "SELECT id, data, lat, lon FROM books WHERE lat BETWEEN ?1 AND ?2 AND lon BETWEEN ?3 AND "
       "?4 (nearest 10 of those within the distance)",
       nullptr},
      {"Box",
       {{"searchType", "box"}, {"latitude", "0.04,0.06"}, {"longitude", "0.50,0.52"}},
       true,
       false,
       "SELECT id, data FROM books WHERE lat BETWEEN 0.04 AND 0.06 AND lon BETWEEN 0.50 AND 0.52 "
       "ORDER BY id DESC LIMIT 10",
       "SELECT COUNT(*) FROM books WHERE lat BETWEEN 0.04 AND 0.06 AND lon BETWEEN 0.50 AND "
       "0.52"},
  };
  return all;
}

// `text` with {N2} and {N2+100} replaced for a store of n.
std::string forSize(std::string text, int n) {
  for (const auto& [mark, value] :
       {std::pair<std::string, int>{"{N2+100}", n / 2 + 100}, {"{N2}", n / 2}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), std::to_string(value));
    }
  }
  return text;
}

Params searchParams(const Shape& shape, int n) {
  Params p = {
      {"path", "/lumivoldcontents"}, {"contentType", "palvora-lumivold:lumivold"}, {"max", "10"}};
  for (const auto& [k, v] : shape.params) p[k] = forSize(v, n);
  return p;
}

palvora::emulator::ParamLookup lookupOf(const Params& params) {
  return [&params](const std::string& name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
}

// A plain sqlite3 table with an ordinary index on each column searched, holding the same
// objects.
class Floor {
 public:
  explicit Floor(int n) {
    sqlite3_open(":memory:", &db_);
    exec(
        "CREATE TABLE books (id INTEGER PRIMARY KEY, shelf INTEGER, n INTEGER, title TEXT,"
        " author TEXT, rare INTEGER, owner TEXT, path TEXT, lat REAL, lon REAL, data TEXT);"
        "CREATE INDEX books_shelf ON books (shelf);"
        "CREATE INDEX books_n ON books (n);"
        "CREATE INDEX books_title ON books (title);"
        "CREATE INDEX books_author ON books (author);"
        "CREATE INDEX books_rare ON books (rare);"
        "CREATE INDEX books_owner ON books (owner);"
        "CREATE INDEX books_path ON books (path);"
        "CREATE INDEX books_position ON books (lat, lon);");
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO books VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < n; ++i) {
      const Json o = object(i, n);
      const std::string text = o.dump();
      const std::string path = pathOf(i, n);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, o["shelf"].get<int>());
      sqlite3_bind_int(insert, 3, i);
      sqlite3_bind_text(insert, 4, o["title"].get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, o["author"].get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      if (o.contains("rare")) {
        sqlite3_bind_int(insert, 6, i);
      } else {
        sqlite3_bind_null(insert, 6);
      }
      sqlite3_bind_text(insert, 7, ownedByReader(i, n) ? kReader : "app", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 8, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 9, (i / 100) * 0.01);
      sqlite3_bind_double(insert, 10, (i % 100) * 0.01);
      sqlite3_bind_text(insert, 11, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    exec("ANALYZE");
    for (const Shape& shape : shapes()) {
      if (shape.floorCount) {
        page_.push_back(prepare(forSize(shape.floorPage, n)));
        count_.push_back(prepare(forSize(shape.floorCount, n)));
      } else {
        page_.push_back(prepare(
            "SELECT id, data, lat, lon FROM books WHERE lat BETWEEN ?1 AND ?2 AND lon BETWEEN ?3 "
            "AND ?4"));
        count_.push_back(nullptr);
      }
    }
  }
  ~Floor() {
    for (auto* s : page_) sqlite3_finalize(s);
    for (auto* s : count_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // The first page's data parsed and the total, as the emulator answers.
  std::size_t run(std::size_t shape) {
    sqlite3_stmt* p = page_[shape];
    sqlite3_stmt* c = count_[shape];
    std::size_t total = 0;
    std::vector<Json> rows;
    if (!c) {  // the circle
      const double dLat = kCircleKm / 111.19 * 1.001;
      const double dLon = dLat / std::cos(kCircleLat * M_PI / 180);
      sqlite3_bind_double(p, 1, kCircleLat - dLat);
      sqlite3_bind_double(p, 2, kCircleLat + dLat);
      sqlite3_bind_double(p, 3, kCircleLon - dLon);
      sqlite3_bind_double(p, 4, kCircleLon + dLon);
      std::vector<std::pair<double, std::string>> near;
      while (sqlite3_step(p) == SQLITE_ROW) {
        const double d =
            greatCircleKm(GeoPoint{kCircleLat, kCircleLon},
                          GeoPoint{sqlite3_column_double(p, 2), sqlite3_column_double(p, 3)});
        if (d <= kCircleKm)
          near.emplace_back(d, reinterpret_cast<const char*>(sqlite3_column_text(p, 1)));
      }
      std::sort(near.begin(), near.end());
      total = near.size();
      for (std::size_t k = 0; k < near.size() && k < 10; ++k)
        rows.push_back(Json::parse(near[k].second));
    } else {
      while (sqlite3_step(p) == SQLITE_ROW) {
        rows.push_back(Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(p, 1))));
      }
      if (sqlite3_step(c) == SQLITE_ROW)
        total = static_cast<std::size_t>(sqlite3_column_int64(c, 0));
      sqlite3_reset(c);
    }
    sqlite3_reset(p);
    benchmark::DoNotOptimize(rows.data());
    return total;
  }

 private:
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    return s;
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> page_;
  std::vector<sqlite3_stmt*> count_;
};

// Fills an emulator's store with n objects as object(i, n) describes.
void fill(Emulator& emulator, const std::string& site, int n) {
  emulator.store().transaction([&] {
    for (int i = 0; i < n; ++i) {
      const bool reader = ownedByReader(i, n);
      emulator.content().insert(site, pathOf(i, n), "palvora-lumivold:lumivold", object(i, n),
                                reader ? kReader : site, reader, 1000 + i);
    }
  });
}

std::string searchTarget(const Shape& shape, int n, const std::string& token) {
  std::string t = std::string("/social/rest/content/") +
                  (shape.location ? "locationSearch" : "search") + "?st=" + percentEncode(token);
  for (const auto& [k, v] : searchParams(shape, n)) t += "&" + k + "=" + percentEncode(v);
  return t;
}

// One emulator and one floor table per store size, filled once and kept for the whole run.
class Filled {
 public:
  explicit Filled(int n) : n_(n), floor_(n) {
    palvora::emulator::Options options;
    options.port = 0;
    options.apiKeys = {kApiKey};
    emulator_ = std::make_unique<Emulator>(options);
    std::string error;
    if (!emulator_->start(&error)) throw std::runtime_error(error);
    site_ = emulator_->apps().front().site;
    readerToken_ = emulator_->sessions().issueUserToken(site_, kReader);
    fill(*emulator_, site_, n);
    // The first search of each shape makes its indexes; the benchmarks measure what follows.
    for (std::size_t s = 0; s < shapes().size(); ++s) {
      const auto start = std::chrono::steady_clock::now();
      const auto result = engine(s);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      const std::size_t floorTotal = floor_.run(s);
      std::fprintf(stderr,
                   "first %s search over %d objects (indexes made): %.1f ms, %zu matches%s\n",
                   shapes()[s].name, n, took.count(), result.total,
                   result.total == floorTotal ? "" : " (the floor counts otherwise)");
    }
  }

  static Filled& of(int n) {
    static std::map<int, std::unique_ptr<Filled>> all;
    auto& slot = all[n];
    if (!slot) slot = std::make_unique<Filled>(n);
    return *slot;
  }

  ContentQuery::Result engine(std::size_t s) {
    const Shape& shape = shapes()[s];
    const Params params = searchParams(shape, n_);
    return ContentQuery::fromParameters(lookupOf(params), shape.location, nullptr)
        ->run(emulator_->content(), site_,
              shape.asReader ? std::optional<std::string>(kReader) : std::nullopt);
  }

  std::string target(std::size_t s) const {
    return searchTarget(shapes()[s], n_, shapes()[s].asReader ? readerToken_ : kApiKey);
  }

  Emulator& emulator() { return *emulator_; }
  const std::string& site() const { return site_; }
  Floor& floor() { return floor_; }
  // The records loaded once, for the in-memory reference engine.
  const std::vector<palvora::emulator::ContentPtr>& records() {
    if (!records_) records_ = emulator_->content().snapshot(site_);
    return *records_;
  }
  int size() const { return n_; }

 private:
  int n_;
  Floor floor_;
  std::unique_ptr<Emulator> emulator_;
  std::string site_;
  std::string readerToken_;
  std::shared_ptr<const std::vector<palvora::emulator::ContentPtr>> records_;
};

void BM_Http(benchmark::State& state, std::size_t shape) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  httplib::Client client("127.0.0.1", filled.emulator().port());
  client.set_keep_alive(true);
  const std::string target = filled.target(shape);
  std::size_t total = 0;
  for (auto _ : state) {
    auto reply = client.Post(target.c_str(), "", "application/x-www-form-urlencoded");
    if (!reply || reply->status != 200) {
      state.SkipWithError("search failed");
      break;
    }
    total = Json::parse(reply->body).value("totalResults", std::size_t{0});
  }
  state.counters["matches"] = static_cast<double>(total);
}

// The HTTP round trip alone: GET /health on the same kind of connection.
void BM_HttpHealth(benchmark::State& state) {
  auto& filled = Filled::of(kSizes[0]);
  httplib::Client client("127.0.0.1", filled.emulator().port());
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto reply = client.Get("/health");
    if (!reply || reply->status != 200) {
      state.SkipWithError("health failed");
      break;
    }
  }
}
BENCHMARK(BM_HttpHealth)->Unit(benchmark::kMicrosecond);

// BM_Http with the SQL statements uncharged (Store::chargeStatements): the cost of charging
// the request's work from SQLite's progress handler is the ratio of Http to this.
void BM_HttpUncharged(benchmark::State& state, std::size_t shape) {
  palvora::emulator::Store::chargeStatements(false);
  BM_Http(state, shape);
  palvora::emulator::Store::chargeStatements(true);
}

// What a virtual-machine step of SQLite costs beside a byte of free-text matching, for the
// statements' charge (Store::kStepBytes): per step (from the statement's own step counter) of
// a count along an index, a count that reads each row and a json_each over long lists; and
// per byte of a search for an absent text in 1 MiB of text.
void BM_SqlStep(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE t (x INTEGER, data TEXT); CREATE INDEX t_x ON t (x);"
               "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
               "LIMIT 100000) SELECT x, json_array(x, x + 1, x + 2, x + 3) FROM c",
               nullptr, nullptr, nullptr);
  static const char* const kStatements[] = {
      "SELECT count(*) FROM t WHERE x >= 0",
      "SELECT count(*) FROM t WHERE data LIKE '%z%'",
      "SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM json_each(t.data) WHERE value = -1)",
  };
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, kStatements[state.range(0)], -1, &statement, nullptr);
  for (auto _ : state) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
  }
  const double steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
  state.counters["steps"] =
      benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlStep)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_TextByte(benchmark::State& state) {
  const std::string text(std::size_t{1} << 20, 'a');
  const auto search = palvora::emulator::TextSearch::compile("aaab");
  for (auto _ : state) benchmark::DoNotOptimize(search->contains(text));
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(text.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextByte)->Unit(benchmark::kMicrosecond);

void BM_Engine(benchmark::State& state, std::size_t shape) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  std::size_t total = 0;
  for (auto _ : state) {
    const auto result = filled.engine(shape);
    total = result.total;
    benchmark::DoNotOptimize(result.page.data());
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_Reference(benchmark::State& state, std::size_t s) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  const Shape& shape = shapes()[s];
  const Params params = searchParams(shape, filled.size());
  const auto& records = filled.records();
  std::size_t total = 0;
  for (auto _ : state) {
    const auto query = ContentQuery::fromParameters(lookupOf(params), shape.location, nullptr);
    const auto result =
        query->run(records, shape.asReader ? std::optional<std::string>(kReader) : std::nullopt);
    total = result.total;
    benchmark::DoNotOptimize(result.page.data());
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_Floor(benchmark::State& state, std::size_t shape) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  std::size_t total = 0;
  for (auto _ : state) total = filled.floor().run(shape);
  state.counters["matches"] = static_cast<double>(total);
}

// Collects each run's time per iteration (µs) under "Kind/Search/N".
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

std::string key(const char* kind, std::size_t shape, int n) {
  return std::string(kind) + "/" + shapes()[shape].name + "/" + std::to_string(n);
}

// The median of `values`.
double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Rounds of creates on two stores filled alike, one without the searches' indexes and one
// with them: within a round the creates alternate between the stores one by one (which one goes
// first alternates too) and each is timed alone, so both see the same state of the machine,
// background work included. `create(indexed, i)` makes the store's i-th create.
struct CreateRates {
  std::vector<double> plain, indexed, ratio;    // creates per second, per round
  double plainSeconds = 0, indexedSeconds = 0;  // over every round
  double finishMs[2] = {};                      // the closing step alone: without, with indexes
  int waiting = 0;  // the creates then waiting for their batch of index upkeep
};

// `finish(indexed)` ends the run on each store, timed into the whole run's figures: the index
// upkeep still waiting then (a search catches up first) counts as well.
template <class Create, class Finish>
CreateRates interleaved(int rounds, int perRound, int first, const Create& create,
                        const Finish& finish) {
  using Clock = std::chrono::steady_clock;
  CreateRates rates;
  for (int r = 0; r < rounds; ++r) {
    Clock::duration spent[2] = {};
    for (int k = 0; k < perRound; ++k) {
      const int i = first + r * perRound + k;
      for (int side = 0; side < 2; ++side) {
        const bool withIndexes = (side + k + r) % 2 == 1;
        const auto start = Clock::now();
        create(withIndexes, i);
        spent[withIndexes] += Clock::now() - start;
      }
    }
    auto rate = [&](bool withIndexes) {
      return perRound / std::chrono::duration<double>(spent[withIndexes]).count();
    };
    rates.plain.push_back(rate(false));
    rates.indexed.push_back(rate(true));
    rates.ratio.push_back(rate(true) / rate(false));
    rates.plainSeconds += std::chrono::duration<double>(spent[0]).count();
    rates.indexedSeconds += std::chrono::duration<double>(spent[1]).count();
  }
  // Each batch is made by the create that fills it, and the stores start with none waiting.
  rates.waiting = rounds * perRound % palvora::emulator::SearchIndexes::kBatchCreates;
  for (int side = 0; side < 2; ++side) {
    const auto start = Clock::now();
    finish(side == 1);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    (side == 1 ? rates.indexedSeconds : rates.plainSeconds) += took;
    rates.finishMs[side] = took * 1000;
  }
  return rates;
}

void printRates(const char* what, const CreateRates& rates, std::size_t indexes) {
  // A round may hold a batch of index upkeep or none, so the whole run's ratio (every create's
  // time, the batches included) is the figure to go by; the rounds show the spread.
  std::printf(
      "%s\n  without indexes %.0f/s, with %zu search indexes %.0f/s: ratio %.2f "
      "(median of %zu rounds; rounds %.2f..%.2f); whole run: ratio %.2f\n",
      what, median(rates.plain), indexes, median(rates.indexed), median(rates.ratio),
      rates.ratio.size(), *std::min_element(rates.ratio.begin(), rates.ratio.end()),
      *std::max_element(rates.ratio.begin(), rates.ratio.end()),
      rates.plainSeconds / rates.indexedSeconds);
  std::printf("  closing step with %d creates waiting: %.2f ms with indexes, %.2f ms without\n",
              rates.waiting, rates.finishMs[1], rates.finishMs[0]);
}

int createRounds = 15;
// The shapes whose searches make the indexes of the indexed side (--create_shapes=A,B,...).
std::string createShapes = "all";

bool makesIndexes(const Shape& shape) {
  return createShapes == "all" ||
         ("," + createShapes + ",").find("," + std::string(shape.name) + ",") != std::string::npos;
}

// Creates per second through the repository on disk: two stores of 20k objects, the searches'
// indexes made in one of them, then rounds of creates alternating between them.
void creates() {
  const auto base = std::filesystem::temp_directory_path() /
                    ("palvora-bench-creates-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  {
    const int n = 20000;
    const int count = 500;
    struct Side {
      explicit Side(const std::filesystem::path& dir) : store(dir), repository(store) {}
      palvora::emulator::Store store;
      ContentRepository repository;
    };
    Side plain(base / "plain"), indexed(base / "indexed");
    for (Side* side : {&plain, &indexed}) {
      side->store.transaction([&] {
        for (int i = 0; i < n; ++i) {
          side->repository.insert("s", "/lumivoldcontents/" + std::to_string(i), "t", object(i, n),
                                  "s", false, i);
        }
      });
    }
    for (const Shape& shape : shapes()) {
      if (!makesIndexes(shape)) continue;
      const Params params = searchParams(shape, n);
      ContentQuery::fromParameters(lookupOf(params), shape.location, nullptr)
          ->run(indexed.repository, "s",
                shape.asReader ? std::optional<std::string>(kReader) : std::nullopt);
    }
    const CreateRates rates = interleaved(
        createRounds, count, n,
        [&](bool withIndexes, int i) {
          (withIndexes ? indexed : plain)
              .repository.insert("s", "/lumivoldcontents/" + std::to_string(i), "t", object(i, n),
                                 "s", false, i);
        },
        [&](bool withIndexes) {
          // What a search does first: the indexes take in every create.
          (withIndexes ? indexed : plain).repository.read([](ContentRepository::Read&) {});
        });
    std::printf("\n");
    printRates(
        "Creates per second (repository, one transaction each, on disk, 20k objects "
        "stored, rounds of 500 creates alternating between the stores):",
        rates, indexed.repository.indexes().count("s"));
  }
  std::filesystem::remove_all(base);
}

// Creates per second over HTTP as the library makes them (an action token, then the create):
// two in-process emulators on disk holding 20k objects, the searches' indexes made in one, then
// rounds of creates alternating between them (one kept-alive connection to each).
void httpCreates() {
  const auto base = std::filesystem::temp_directory_path() /
                    ("palvora-bench-http-creates-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  {
    const int n = 20000;
    const int count = 200;
    struct Side {
      explicit Side(const std::filesystem::path& dir) {
        palvora::emulator::Options options;
        options.port = 0;
        options.apiKeys = {kApiKey};
        options.dataDir = dir;
        emulator = std::make_unique<Emulator>(options);
        std::string error;
        if (!emulator->start(&error)) throw std::runtime_error(error);
        site = emulator->apps().front().site;
        fill(*emulator, site, 20000);
        client = std::make_unique<httplib::Client>("127.0.0.1", emulator->port());
        client->set_keep_alive(true);
      }
      std::unique_ptr<Emulator> emulator;
      std::string site;
      std::unique_ptr<httplib::Client> client;
    };
    Side plain(base / "plain"), indexed(base / "indexed");
    for (const Shape& shape : shapes()) {
      if (!makesIndexes(shape) || shape.asReader) continue;
      indexed.client->Post(searchTarget(shape, n, kApiKey).c_str(), "",
                           "application/x-www-form-urlencoded");
    }
    const std::string tokenTarget = std::string("/social/rest/content/createActionToken?st=") +
                                    kApiKey +
                                    "&path=/lumivoldcontents&service=palvora-lumivold"
                                    "&action=palvora-lumivold:create-lumivold";
    const CreateRates rates = interleaved(
        createRounds, count, n,
        [&](bool withIndexes, int i) {
          httplib::Client& client = *(withIndexes ? indexed : plain).client;
          auto token = client.Get(tokenTarget.c_str());
          if (!token || token->status != 200) throw std::runtime_error("no action token");
          const std::string key = Json::parse(token->body)["entry"].value("key", "");
          const std::string create = std::string("/social/rest/content/createContent?st=") +
                                     kApiKey + "&contentActionToken=" + key +
                                     "&path=/lumivoldcontents&contentName=" + std::to_string(i) +
                                     "&contentType=palvora-lumivold:lumivold&content=" +
                                     percentEncode(object(i, n).dump());
          auto reply = client.Post(create.c_str(), "", "application/x-www-form-urlencoded");
          if (!reply || reply->status != 200) throw std::runtime_error("create failed");
        },
        [&](bool withIndexes) {
          // One search on each that makes no index (the indexed one first takes every create
          // into its indexes).
          const Shape newest{"Newest", {}, false, false, "", nullptr};
          httplib::Client& client = *(withIndexes ? indexed : plain).client;
          auto reply = client.Post(searchTarget(newest, n, kApiKey).c_str(), "",
                                   "application/x-www-form-urlencoded");
          if (!reply || reply->status != 200) throw std::runtime_error("search failed");
        });
    printRates(
        "Creates per second over HTTP (action token + create, on disk, 20k objects "
        "stored, rounds of 200 creates alternating between the emulators):",
        rates, indexed.emulator->content().indexes().count(indexed.site));
  }
  std::filesystem::remove_all(base);
}

// The emulator binary's peak memory with 100k objects after a mixed run of searches.
void peakMemory() {
#ifdef PALVORA_EMULATOR_PATH
  const int n = 100000;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("palvora-bench-memory-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    palvora::emulator::Options options;
    options.port = 0;
    options.apiKeys = {kApiKey};
    options.dataDir = dir;
    Emulator filler(options);
    std::string error;
    if (!filler.start(&error)) throw std::runtime_error(error);
    fill(filler, filler.apps().front().site, n);
  }
  int out[2];
  if (::pipe(out) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(PALVORA_EMULATOR_PATH, PALVORA_EMULATOR_PATH, "--port", "0", "--data", dir.c_str(),
            "--api-key", kApiKey, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  for (;;) {
    line.clear();
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    if (line.empty() || line.rfind("listening on", 0) == 0) break;
  }
  const auto colon = line.rfind(':');
  const int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  auto hwm = [&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string row;
    while (std::getline(status, row)) {
      if (row.rfind("VmHWM:", 0) == 0) return std::atol(row.c_str() + 6) / 1024.0;
    }
    return 0.0;
  };
  if (port > 0) {
    const double atStart = hwm();
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(60);
    std::mt19937 rng(3);
    std::size_t answered = 0;
    for (int k = 0; k < 400; ++k) {
      Shape shape = shapes()[static_cast<std::size_t>(k) % shapes().size()];
      if (shape.asReader) continue;  // no user signed in to that process
      if (std::string(shape.name) == "Equality") {
        shape.params["customCondition"] = "{shelf : " + std::to_string(rng() % (n / 10)) + "}";
      }
      if (k % 20 == 19) shape.params["max"] = "1000";
      const std::string t = searchTarget(shape, n, kApiKey);
      auto reply = client.Post(t.c_str(), "", "application/x-www-form-urlencoded");
      if (reply && reply->status == 200) ++answered;
    }
    std::printf(
        "\nEmulator process with %d stored objects: peak memory %.1f MB after start, %.1f MB "
        "after %zu mixed searches over HTTP\n",
        n, atStart, hwm(), answered);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t s = 0; s < shapes().size(); ++s) {
    for (const char* kind : {"Http", "HttpUncharged", "Engine", "Reference", "Floor"}) {
      auto fn = std::string(kind) == "Http"            ? BM_Http
                : std::string(kind) == "HttpUncharged" ? BM_HttpUncharged
                : std::string(kind) == "Engine"        ? BM_Engine
                : std::string(kind) == "Floor"         ? BM_Floor
                                                       : BM_Reference;
      auto* b = benchmark::RegisterBenchmark((std::string(kind) + "/" + shapes()[s].name).c_str(),
                                             [fn, s](benchmark::State& state) { fn(state, s); });
      for (int n : kSizes) b->Arg(n);
      b->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Our own flags, after Google Benchmark has taken its own: --creates_rounds=N (rounds of the
  // create comparisons), --create_shapes=A,B (the shapes whose indexes the indexed side makes;
  // all by default) and --extras=LIST (which of creates, http-creates and memory run after the
  // benchmarks; all three by default).
  std::string extras = "creates,http-creates,memory";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--creates_rounds=", 0) == 0) {
      createRounds = std::max(1, std::atoi(arg.c_str() + 17));
    } else if (arg.rfind("--create_shapes=", 0) == 0) {
      createShapes = arg.substr(16);
    } else if (arg.rfind("--extras=", 0) == 0) {
      extras = "," + arg.substr(9) + ",";
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  auto extra = [&](const char* name) {
    return ("," + extras + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  if (!collector.times.empty()) {
    const double health =
        collector.times.count("BM_HttpHealth") ? collector.times["BM_HttpHealth"] : std::nan("");
    std::printf(
        "\nSide by side (µs per search; ratios to the floor; growth exponent 10k->100k; bound: "
        "http within 20x the floor, or within 2x the floor + one GET /health):\n");
    std::printf("HTTP round trip alone (GET /health): %.1f µs\n", health);
    std::printf("%-10s %7s %10s %10s %10s %10s %8s %8s %8s %7s %7s %7s %5s\n", "search", "N",
                "floor", "engine", "http", "reference", "eng/fl", "http/fl", "ref/fl", "g.http",
                "g.eng", "g.fl", "bound");
    for (std::size_t s = 0; s < shapes().size(); ++s) {
      for (int n : kSizes) {
        auto t = [&](const char* kind, int size) {
          const auto it = collector.times.find(key(kind, s, size));
          return it == collector.times.end() ? std::nan("") : it->second;
        };
        auto growth = [&](const char* kind) {
          if (n != 100000) return std::nan("");
          return std::log10(t(kind, 100000) / t(kind, 10000));
        };
        const double floor = t("Floor", n);
        const double http = t("Http", n);
        const char* bound = std::isnan(http) || std::isnan(floor)              ? "-"
                            : http <= 20 * floor || http <= 2 * floor + health ? "ok"
                                                                               : "OVER";
        std::printf(
            "%-10s %7d %10.1f %10.1f %10.1f %10.1f %8.1f %8.1f %8.1f %7.2f %7.2f %7.2f %5s\n",
            shapes()[s].name, n, floor, t("Engine", n), http, t("Reference", n),
            t("Engine", n) / floor, http / floor, t("Reference", n) / floor, growth("Http"),
            growth("Engine"), growth("Floor"), bound);
      }
    }
    std::printf("\nThe floor's SQL per shape (first page; count):\n");
    for (const Shape& shape : shapes()) {
      std::printf("  %-10s %s;%s%s\n", shape.name, forSize(shape.floorPage, 100000).c_str(),
                  shape.floorCount ? " " : "",
                  shape.floorCount ? forSize(shape.floorCount, 100000).c_str() : "");
    }
  }
  if (extra("creates")) creates();
  if (extra("http-creates")) httpCreates();
  if (extra("memory")) peakMemory();
  benchmark::Shutdown();
  return 0;
}
