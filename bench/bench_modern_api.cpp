// The idiomatic API (palvora::Client) against the classic API (PalvoraService) for the same
// operations, side by side in one run on a static in-process responder: a get of one object and
// a search of ten under the default cache policy (the reply is stored), each as the whole call
// from the application. Both run paired: the two calls alternate within one benchmark, so both
// meet the same load; the counters are the ratios of the sums (new API / classic API), by the
// wall clock and by the calling thread's CPU clock.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_modern_api
//   build/bench/bench/bench_modern_api --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true
// The medians of the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LocalResponder.h"
#include "PairedRun.h"
#include "palvora/palvora.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kGetPath = "bench/item";

struct Book {
  std::string title;
  int year = 0;
  double price = 0;
  std::string text;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, year, price, text)

Json entry(int i) {
  return {{"content",
           {{"path", "lumivoldcontents/" + std::to_string(i)},
            {"site", "bench-site"},
            {"createDate", "2026-12-21T01:00:00Z"},
            {"updateDate", "2026-12-21T01:00:00Z"},
            {"data",
             {{"palvora-lumivold:api-content-type", "Book"},
              {"title", "Book " + std::to_string(i)},
              {"year", 1960 + i % 50},
              {"price", 9.5 + i},
              {"text", std::string(60, static_cast<char>('a' + i % 26))}}}}},
          {"owner", {{"nodeName", "bench-user"}}},
          {"type", {{"name", "palvora-lumivold:lumivold"}}}};
}

const std::string& searchReply() {
  static const std::string reply = [] {
    Json list = Json::array();
    for (int i = 0; i < 10; ++i) list.push_back(entry(i));
    return Json{{"entry", list}, {"totalResults", 10}}.dump();
  }();
  return reply;
}

const std::string& getReply() {
  static const std::string reply = Json{{"entry", entry(1)}}.dump();
  return reply;
}

// Every POST gets the search reply, every GET the object; runs for the whole program.
palvora::bench::LocalResponder& responder() {
  static palvora::bench::LocalResponder r(
      [](const httplib::Request&) -> const std::string& { return searchReply(); },
      [](const httplib::Request&) -> const std::string& { return getReply(); });
  return r;
}

// Both faces configured alike: the classic static client and a palvora::Client, on the
// responder, with the default cache policy and one cache directory.
palvora::Client& configured() {
  static palvora::Client client = [] {
    PalvoraClient::setServiceBaseUrl(responder().url());
    PalvoraClient::initWithApiKey(kApiKey);
    PalvoraClient::setCacheType(CacheTypeDefault);
    palvora::ClientConfig config;
    config.apiKey = kApiKey;
    config.serviceAddress = responder().url();
    config.cachePolicy = CacheTypeDefault;
    return palvora::Client(config);
  }();
  return client;
}

// `modern` and `classic` alternate which goes first; each returns false when its call failed.
template <typename Modern, typename Classic>
void runPaired(benchmark::State& state, Modern modern, Classic classic) {
  palvora::bench::runPaired(state, modern, classic, "the new API's call failed",
                            "the classic call failed");
}

void BM_PairedGet(benchmark::State& state) {
  palvora::Client& client = configured();
  auto query = PalvoraService::initWithName("Book");
  query->setPath(std::string(kGetPath));
  runPaired(
      state,
      [&] {
        palvora::Result<palvora::Stored<Json>> got = client.get("Book", kGetPath);
        benchmark::DoNotOptimize(got);
        return got.ok();
      },
      [&] {
        std::optional<PalvoraError> error;
        auto content = query->get(&error);
        benchmark::DoNotOptimize(content);
        return !error && content != nullptr;
      });
}

void BM_PairedSearch(benchmark::State& state) {
  palvora::Client& client = configured();
  const palvora::Query modern = palvora::Query("Book").where(palvora::field("year") > 1960);
  auto classic = PalvoraService::initWithName("Book");
  classic->whereGreatherThanWithKey("year", 1960);
  runPaired(
      state,
      [&] {
        palvora::Result<palvora::Page<palvora::Stored<Json>>> page = client.search(modern);
        benchmark::DoNotOptimize(page);
        return page.ok() && page.value().items.size() == 10;
      },
      [&] {
        std::optional<PalvoraError> error;
        auto list = classic->search(&error);
        benchmark::DoNotOptimize(list);
        return !error && list && list->size() == 10;
      });
}

// The typed search maps each object's values into the application's struct as well. It runs
// against the classic search alone, and (`mapped`) against the classic search followed by what
// an application of the classic API writes to get the same values: each object's data mapped
// into the struct, beside its path and dates (the items of the typed page).
void pairedTypedSearch(benchmark::State& state, bool mapped) {
  palvora::Client& client = configured();
  const palvora::Query modern = palvora::Query("Book").where(palvora::field("year") > 1960);
  auto classic = PalvoraService::initWithName("Book");
  classic->whereGreatherThanWithKey("year", 1960);
  struct MappedBook {
    std::string path, created, updated;
    Book value;
  };
  runPaired(
      state,
      [&] {
        palvora::Result<palvora::Page<palvora::Stored<Book>>> page = client.search<Book>(modern);
        benchmark::DoNotOptimize(page);
        return page.ok() && page.value().items.size() == 10;
      },
      [&] {
        std::optional<PalvoraError> error;
        auto list = classic->search(&error);
        benchmark::DoNotOptimize(list);
        if (error || !list || list->size() != 10) return false;
        if (!mapped) return true;
        std::vector<MappedBook> books;
        books.reserve(list->size());
        for (const auto& content : *list) {
          books.push_back({content->path().value_or(""), content->createDate().value_or(""),
                           content->updateDate().value_or(""), content->data().get<Book>()});
        }
        benchmark::DoNotOptimize(books);
        return true;
      });
}

void BM_PairedTypedSearch(benchmark::State& state) { pairedTypedSearch(state, false); }
void BM_PairedTypedSearchMapped(benchmark::State& state) { pairedTypedSearch(state, true); }

BENCHMARK(BM_PairedGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedTypedSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedTypedSearchMapped)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Collects the ratio counters of every repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      for (const char* name : {"wallRatio", "cpuRatio"}) {
        auto it = run.counters.find(name);
        if (it != run.counters.end()) {
          ratios_[run.run_name.function_name + " " + name].push_back(it->second.value);
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printMedians() const {
    std::printf("\nnew API / classic API, medians of the repetitions (goal: at most 1.02)\n");
    for (auto [name, values] : ratios_) {
      std::sort(values.begin(), values.end());
      std::printf("  %-36s %.3f  (%zu runs)\n", name.c_str(), values[values.size() / 2],
                  values.size());
    }
  }

 private:
  std::map<std::string, std::vector<double>> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("palvora-bench-modern-" + std::to_string(getpid()));
  palvora::platform::useStorageUnder(root);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printMedians();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
