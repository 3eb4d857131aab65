// Emulator search as the store grows: 1k, 10k and 100k stored objects, four searches, each
// measured three ways in one run and printed side by side as ratios:
//   Http    the whole request against an in-process emulator on loopback (one kept-alive
//           connection): authentication, parameter reading, the SQL engine and the reply;
//   Engine  the SQL engine alone (ContentQuery::run over the repository);
//   Floor   the same answer (first page of 10 and the total) from a plain sqlite3 table with
//           ordinary indexes on the fields searched, in the same process.
// The in-memory reference engine (the previous search engine, over records already loaded) is
// measured too, for comparison.
//
// The searches return about the same number of objects at every size, as test suites do:
//   Equality  {shelf : 42}: 10 matches;
//   Range     {n : {$gte : N/2, $lt : N/2 + 100}} sorted by n, first 10 of 100;
//   Text      searchText "title 0332598": a scan of every object's text (LIKE in SQL);
//   Circle    2 km around a point of a 0.01-degree grid: about 10 matches, nearest first.
//
// After the benchmarks it reports creates per second without and with the searches' indexes
// (repository inserts on disk, and whole creates over HTTP; two stores filled alike, rounds of
// creates alternating between them, medians and the ratio of each round), and the peak memory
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
#include "query/QueryEngine.h"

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
const int kSizes[] = {1000, 10000, 100000};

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

// Object i of a store of n: shelf i % (n / 10), number i, a title, a position on a grid of
// 100 columns 0.01 degrees apart.
Json object(int i, int n) {
  char title[32];
  std::snprintf(title, sizeof title, "Title %07d", (i * 7919) % 1000003);
  char position[48];
  std::snprintf(position, sizeof position, "%.6f,%.6f", (i / 100) * 0.01, (i % 100) * 0.01);
  return {{"palvora-lumivold:api-content-type", "Book"},
          {"shelf", i % (n / 10)},
          {"n", i},
          {"title", title},
          {"author", i % 10 == 0 ? "Ann" : "Bob"},
          {kLoc, position}};
}

enum Search { kEquality, kRange, kText, kCircle };
const char* const kSearchNames[] = {"Equality", "Range", "Text", "Circle"};
constexpr double kCircleLat = 0.045;
constexpr double kCircleLon = 0.505;
constexpr double kCircleKm = 2.0;

Params searchParams(Search search, int n) {
  Params p = {
      {"path", "/lumivoldcontents"}, {"contentType", "palvora-lumivold:lumivold"}, {"max", "10"}};
  switch (search) {
    case kEquality:
      p["customCondition"] = "{shelf : 42,'palvora-lumivold:api-content-type' : 'Book'}";
      break;
    case kRange:
      p["customCondition"] = "{'n' : { $lt : " + std::to_string(n / 2 + 100) +
                             ", $gte : " + std::to_string(n / 2) + " } }";
      p["sortBy"] = "n";
      p["sortOrder"] = "ascending";
      break;
    case kText:
      p["searchText"] = "title 0332598";
      break;
    case kCircle:
      p["searchType"] = "circle";
      p["distance"] = std::to_string(kCircleKm);
      p["latitude"] = std::to_string(kCircleLat);
      p["longitude"] = std::to_string(kCircleLon);
      break;
  }
  return p;
}

palvora::emulator::ParamLookup lookupOf(const Params& params) {
  return [&params](const std::string& name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
}

// A plain sqlite3 table with ordinary indexes, holding the same objects.
class Floor {
 public:
  explicit Floor(int n) {
    sqlite3_open(":memory:", &db_);
    exec(
        "CREATE TABLE books (id INTEGER PRIMARY KEY, shelf INTEGER, n INTEGER, title TEXT,"
        " lat REAL, lon REAL, data TEXT);"
        "CREATE INDEX books_shelf ON books (shelf);"
        "CREATE INDEX books_n ON books (n);"
        "CREATE INDEX books_position ON books (lat, lon);");
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO books VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < n; ++i) {
      const Json o = object(i, n);
      const std::string text = o.dump();
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, o["shelf"].get<int>());
      sqlite3_bind_int(insert, 3, i);
      sqlite3_bind_text(insert, 4, o["title"].get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, (i / 100) * 0.01);
      sqlite3_bind_double(insert, 6, (i % 100) * 0.01);
      sqlite3_bind_text(insert, 7, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    const char* const page[] = {
        "SELECT id, data FROM books WHERE shelf = ?1 ORDER BY id DESC LIMIT 10",
        "SELECT id, data FROM books WHERE n >= ?1 AND n < ?2 ORDER BY n LIMIT 10",
        "SELECT id, data FROM books WHERE title LIKE ?1 ORDER BY id DESC LIMIT 10",
        "SELECT id, data, lat, lon FROM books WHERE lat BETWEEN ?1 AND ?2 AND lon BETWEEN ?3 AND "
        "?4"};
    const char* const count[] = {"SELECT COUNT(*) FROM books WHERE shelf = ?1",
                                 "SELECT COUNT(*) FROM books WHERE n >= ?1 AND n < ?2",
                                 "SELECT COUNT(*) FROM books WHERE title LIKE ?1", nullptr};
    for (int s = 0; s < 4; ++s) {
      page_[s] = prepare(page[s]);
      count_[s] = count[s] ? prepare(count[s]) : nullptr;
    }
    n_ = n;
  }
  ~Floor() {
    for (int s = 0; s < 4; ++s) {
      sqlite3_finalize(page_[s]);
      if (count_[s]) sqlite3_finalize(count_[s]);
    }
    sqlite3_close(db_);
  }

  // The first page's data parsed and the total, as the emulator answers.
  std::size_t run(Search search) {
    sqlite3_stmt* p = page_[search];
    sqlite3_stmt* c = count_[search];
    auto bind = [&](sqlite3_stmt* s) {
      if (!s) return;
      if (search == kEquality) sqlite3_bind_int(s, 1, 42);
      if (search == kRange) {
        sqlite3_bind_int(s, 1, n_ / 2);
        sqlite3_bind_int(s, 2, n_ / 2 + 100);
      }
      if (search == kText) sqlite3_bind_text(s, 1, "%title 0332598%", -1, SQLITE_STATIC);
    };
    bind(p);
    bind(c);
    std::size_t total = 0;
    std::vector<Json> rows;
    if (search == kCircle) {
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
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* page_[4] = {};
  sqlite3_stmt* count_[4] = {};
  int n_ = 0;
};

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
    emulator_->store().transaction([&] {
      for (int i = 0; i < n; ++i) {
        emulator_->content().insert(site_, "/lumivoldcontents/" + std::to_string(i),
                                    "palvora-lumivold:lumivold", object(i, n), site_, false,
                                    1000 + i);
      }
    });
    // The first search of each kind makes its indexes; the benchmarks measure what follows.
    for (int s = 0; s < 4; ++s) {
      const Params params = searchParams(static_cast<Search>(s), n);
      const auto start = std::chrono::steady_clock::now();
      ContentQuery::fromParameters(lookupOf(params), s == kCircle, nullptr)
          ->run(emulator_->content(), site_, std::nullopt);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      std::fprintf(stderr, "first %s search over %d objects (indexes made): %.1f ms\n",
                   kSearchNames[s], n, took.count());
    }
  }

  static Filled& of(int n) {
    static std::map<int, std::unique_ptr<Filled>> all;
    auto& slot = all[n];
    if (!slot) slot = std::make_unique<Filled>(n);
    return *slot;
  }

  std::string target(Search search) const {
    std::string t = std::string("/social/rest/content/") +
                    (search == kCircle ? "locationSearch" : "search") + "?st=" + kApiKey;
    for (const auto& [k, v] : searchParams(search, n_)) t += "&" + k + "=" + percentEncode(v);
    return t;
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
  std::shared_ptr<const std::vector<palvora::emulator::ContentPtr>> records_;
};

void BM_Http(benchmark::State& state, Search search) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  httplib::Client client("127.0.0.1", filled.emulator().port());
  client.set_keep_alive(true);
  const std::string target = filled.target(search);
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
  auto& filled = Filled::of(1000);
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

void BM_Engine(benchmark::State& state, Search search) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  const Params params = searchParams(search, filled.size());
  std::size_t total = 0;
  for (auto _ : state) {
    const auto query = ContentQuery::fromParameters(lookupOf(params), search == kCircle, nullptr);
    const auto result = query->run(filled.emulator().content(), filled.site(), std::nullopt);
    total = result.total;
    benchmark::DoNotOptimize(result.page.data());
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_Reference(benchmark::State& state, Search search) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  const Params params = searchParams(search, filled.size());
  const auto& records = filled.records();
  std::size_t total = 0;
  for (auto _ : state) {
    const auto query = ContentQuery::fromParameters(lookupOf(params), search == kCircle, nullptr);
    const auto result = query->run(records, std::nullopt);
    total = result.total;
    benchmark::DoNotOptimize(result.page.data());
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_Floor(benchmark::State& state, Search search) {
  auto& filled = Filled::of(static_cast<int>(state.range(0)));
  std::size_t total = 0;
  for (auto _ : state) total = filled.floor().run(search);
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

std::string key(const char* kind, int search, int n) {
  return std::string(kind) + "/" + kSearchNames[search] + "/" + std::to_string(n);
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
  std::vector<double> plain, indexed, ratio;  // creates per second, per round
};

template <class Create>
CreateRates interleaved(int rounds, int perRound, int first, const Create& create) {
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
  }
  return rates;
}

void printRates(const char* what, const CreateRates& rates, std::size_t indexes) {
  std::printf(
      "%s\n  without indexes %.0f/s, with %zu search indexes %.0f/s: ratio %.2f "
      "(median of %zu rounds; rounds %.2f..%.2f)\n",
      what, median(rates.plain), indexes, median(rates.indexed), median(rates.ratio),
      rates.ratio.size(), *std::min_element(rates.ratio.begin(), rates.ratio.end()),
      *std::max_element(rates.ratio.begin(), rates.ratio.end()));
}

int createRounds = 15;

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
    for (int s = 0; s < 4; ++s) {
      const Params params = searchParams(static_cast<Search>(s), n);
      ContentQuery::fromParameters(lookupOf(params), s == kCircle, nullptr)
          ->run(indexed.repository, "s", std::nullopt);
    }
    const CreateRates rates = interleaved(createRounds, count, n, [&](bool withIndexes, int i) {
      (withIndexes ? indexed : plain)
          .repository.insert("s", "/lumivoldcontents/" + std::to_string(i), "t", object(i, n), "s",
                             false, i);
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
        emulator->store().transaction([&] {
          for (int i = 0; i < 20000; ++i) {
            emulator->content().insert(site, "/lumivoldcontents/" + std::to_string(i),
                                       "palvora-lumivold:lumivold", object(i, 20000), site, false,
                                       i);
          }
        });
        client = std::make_unique<httplib::Client>("127.0.0.1", emulator->port());
        client->set_keep_alive(true);
      }
      std::unique_ptr<Emulator> emulator;
      std::string site;
      std::unique_ptr<httplib::Client> client;
    };
    Side plain(base / "plain"), indexed(base / "indexed");
    for (int s = 0; s < 4; ++s) {
      const auto search = static_cast<Search>(s);
      std::string t = std::string("/social/rest/content/") +
                      (search == kCircle ? "locationSearch" : "search") + "?st=" + kApiKey;
      for (const auto& [k, v] : searchParams(search, n)) t += "&" + k + "=" + percentEncode(v);
      indexed.client->Post(t.c_str(), "", "application/x-www-form-urlencoded");
    }
    const std::string tokenTarget = std::string("/social/rest/content/createActionToken?st=") +
                                    kApiKey +
                                    "&path=/lumivoldcontents&service=palvora-lumivold"
                                    "&action=palvora-lumivold:create-lumivold";
    const CreateRates rates = interleaved(createRounds, count, n, [&](bool withIndexes, int i) {
      httplib::Client& client = *(withIndexes ? indexed : plain).client;
      auto token = client.Get(tokenTarget.c_str());
      if (!token || token->status != 200) throw std::runtime_error("no action token");
      const std::string key = Json::parse(token->body)["entry"].value("key", "");
      const std::string create =
          std::string("/social/rest/content/createContent?st=") + kApiKey +
          "&contentActionToken=" + key +
          "&path=/lumivoldcontents&contentName=" + std::to_string(i) +
          "&contentType=palvora-lumivold:lumivold&content=" + percentEncode(object(i, n).dump());
      auto reply = client.Post(create.c_str(), "", "application/x-www-form-urlencoded");
      if (!reply || reply->status != 200) throw std::runtime_error("create failed");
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
    const std::string site = filler.apps().front().site;
    filler.store().transaction([&] {
      for (int i = 0; i < n; ++i) {
        filler.content().insert(site, "/lumivoldcontents/" + std::to_string(i),
                                "palvora-lumivold:lumivold", object(i, n), site, false, i);
      }
    });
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
      const auto search = static_cast<Search>(k % 4);
      std::string t = std::string("/social/rest/content/") +
                      (search == kCircle ? "locationSearch" : "search") + "?st=" + kApiKey;
      Params p = searchParams(search, n);
      if (search == kEquality) {
        p["customCondition"] = "{shelf : " + std::to_string(rng() % (n / 10)) + "}";
      }
      if (k % 20 == 19) p["max"] = "1000";
      for (const auto& [name, v] : p) t += "&" + name + "=" + percentEncode(v);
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
  for (int s = 0; s < 4; ++s) {
    const auto search = static_cast<Search>(s);
    for (const char* kind : {"Http", "Engine", "Reference", "Floor"}) {
      auto fn = std::string(kind) == "Http"     ? BM_Http
                : std::string(kind) == "Engine" ? BM_Engine
                : std::string(kind) == "Floor"  ? BM_Floor
                                                : BM_Reference;
      auto* b = benchmark::RegisterBenchmark(
          (std::string(kind) + "/" + kSearchNames[s]).c_str(),
          [fn, search](benchmark::State& state) { fn(state, search); });
      for (int n : kSizes) b->Arg(n);
      b->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Our own flags, after Google Benchmark has taken its own: --creates_rounds=N (rounds of the
  // create comparisons) and --extras=LIST (which of creates, http-creates and memory run after
  // the benchmarks; all three by default).
  std::string extras = "creates,http-creates,memory";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--creates_rounds=", 0) == 0) {
      createRounds = std::max(1, std::atoi(arg.c_str() + 17));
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
    std::printf(
        "\nSide by side (µs per search; ratios to the floor; growth exponent 10k->100k):\n");
    if (collector.times.count("BM_HttpHealth")) {
      std::printf("HTTP round trip alone (GET /health): %.1f µs\n",
                  collector.times["BM_HttpHealth"]);
    }
    std::printf("%-9s %7s %10s %10s %10s %10s %8s %8s %8s %7s %7s\n", "search", "N", "floor",
                "engine", "http", "reference", "eng/fl", "http/fl", "ref/fl", "g.http", "g.eng");
    for (int s = 0; s < 4; ++s) {
      for (int n : kSizes) {
        auto t = [&](const char* kind) {
          const auto it = collector.times.find(key(kind, s, n));
          return it == collector.times.end() ? std::nan("") : it->second;
        };
        auto growth = [&](const char* kind) {
          if (n != 100000) return std::nan("");
          const auto a = collector.times.find(key(kind, s, 10000));
          const auto b = collector.times.find(key(kind, s, 100000));
          if (a == collector.times.end() || b == collector.times.end()) return std::nan("");
          return std::log10(b->second / a->second);
        };
        std::printf("%-9s %7d %10.1f %10.1f %10.1f %10.1f %8.1f %8.1f %8.1f %7.2f %7.2f\n",
                    kSearchNames[s], n, t("Floor"), t("Engine"), t("Http"), t("Reference"),
                    t("Engine") / t("Floor"), t("Http") / t("Floor"), t("Reference") / t("Floor"),
                    growth("Http"), growth("Engine"));
      }
    }
  }
  if (extra("creates")) creates();
  if (extra("http-creates")) httpCreates();
  if (extra("memory")) peakMemory();
  benchmark::Shutdown();
  return 0;
}
