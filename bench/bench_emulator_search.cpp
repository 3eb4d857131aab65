// Emulator search latency as the store grows: 1k, 10k and 100k stored objects, one search with
// two conditions (an equality and a range) plus the object-name member, sorted by a text
// field, first page of 10. Searches must not re-read stored JSON, so the cost should grow no
// faster than the number of objects.
//
// BM_SearchOverHttp is the whole request against an in-process emulator on loopback (one
// kept-alive connection): authentication, parameter reading, the engine and the reply.
// BM_EngineOnly is the engine alone over the repository's snapshot.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_emulator_search
//   build/bench/bench/bench_emulator_search --benchmark_repetitions=9
//       --benchmark_report_aggregates_only=true
// and read the medians.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "emulator/Emulator.h"
#include "emulator/QueryEngine.h"

namespace {

using palvora::emulator::ContentQuery;
using palvora::emulator::Emulator;
using Json = nlohmann::json;

constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kCondition =
    "{author : 'Ann','year' : {  $lte : 2000, $gt : 1990 } ,"
    "'palvora-lumivold:api-content-type' : 'Book'}";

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

const std::map<std::string, std::string>& searchParameters() {
  static const std::map<std::string, std::string> params = {
      {"path", "/lumivoldcontents"},
      {"contentType", "palvora-lumivold:lumivold"},
      {"customCondition", kCondition},
      {"max", "10"},
      {"sortBy", "title"},
      {"sortOrder", "ascending"},
  };
  return params;
}

// One emulator per store size, filled once and kept for the whole run.
class FilledEmulator {
 public:
  explicit FilledEmulator(int objects) {
    palvora::emulator::Options options;
    options.port = 0;
    options.apiKeys = {kApiKey};
    emulator_ = std::make_unique<Emulator>(options);
    std::string error;
    if (!emulator_->start(&error)) throw std::runtime_error(error);
    site_ = emulator_->apps().front().site;
    static const char* authors[] = {"Ann", "Bob", "Cem", "Dora", "Eli",
                                    "Fay", "Gus", "Hal", "Ida",  "Jon"};
    for (int i = 0; i < objects; ++i) {
      char title[32];
      std::snprintf(title, sizeof title, "Title %07d", (i * 7919) % 1000003);
      const Json data = {{"palvora-lumivold:api-content-type", "Book"},
                         {"title", title},
                         {"author", authors[i % 10]},
                         {"year", 1900 + (i * 37) % 120},
                         {"price", (i % 500) / 10.0},
                         {"where_palvora_mobile_loc", "41.015137,28.979530"}};
      emulator_->content().insert(site_, "/lumivoldcontents/" + std::to_string(i),
                                  "palvora-lumivold:lumivold", data, site_, false, 1000 + i);
    }
    target_ = "/social/rest/content/search?st=" + std::string(kApiKey);
    for (const auto& [k, v] : searchParameters()) target_ += "&" + k + "=" + percentEncode(v);
  }

  static FilledEmulator& of(int objects) {
    static std::map<int, std::unique_ptr<FilledEmulator>> all;
    auto& slot = all[objects];
    if (!slot) slot = std::make_unique<FilledEmulator>(objects);
    return *slot;
  }

  Emulator& emulator() { return *emulator_; }
  const std::string& site() const { return site_; }
  const std::string& target() const { return target_; }

 private:
  std::unique_ptr<Emulator> emulator_;
  std::string site_;
  std::string target_;
};

void BM_SearchOverHttp(benchmark::State& state) {
  auto& filled = FilledEmulator::of(static_cast<int>(state.range(0)));
  httplib::Client client("127.0.0.1", filled.emulator().port());
  client.set_keep_alive(true);
  std::size_t total = 0;
  for (auto _ : state) {
    auto reply = client.Post(filled.target().c_str(), "", "application/x-www-form-urlencoded");
    if (!reply || reply->status != 200) {
      state.SkipWithError("search failed");
      break;
    }
    total = Json::parse(reply->body).value("totalResults", std::size_t{0});
    benchmark::DoNotOptimize(total);
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_EngineOnly(benchmark::State& state) {
  auto& filled = FilledEmulator::of(static_cast<int>(state.range(0)));
  const auto& params = searchParameters();
  auto lookup = [&params](const std::string& name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  std::size_t total = 0;
  for (auto _ : state) {
    const auto query = ContentQuery::fromParameters(lookup, false, nullptr);
    const auto result =
        query->run(*filled.emulator().content().snapshot(filled.site()), std::nullopt);
    total = result.total;
    benchmark::DoNotOptimize(result.page.data());
  }
  state.counters["matches"] = static_cast<double>(total);
}

BENCHMARK(BM_SearchOverHttp)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
