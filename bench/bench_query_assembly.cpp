// Cost of one query with 20 conditions: recording and assembling the condition text, and
// composing the whole request (parameters, escaping, URL) through the library's send path
// with an in-memory transport, so no network time is included.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//         -DPALVORA_BUILD_TESTS=OFF -DPALVORA_BUILD_EXAMPLES=OFF   (one command)
//   cmake --build build/bench --target bench_query_assembly &&
//   build/bench/bench/bench_query_assembly
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraService.h"

namespace {

// Answers every request at once with a fixed count reply and keeps the URL length, so the
// composed request cannot be optimised away.
class AnsweringTransport : public palvora::platform::HttpTransport {
 public:
  palvora::platform::HttpReply perform(const palvora::platform::HttpRequest& request) override {
    urlBytes += request.url.size();
    palvora::platform::HttpReply reply;
    reply.status = 200;
    reply.body = reply_;
    return reply;
  }
  std::size_t urlBytes = 0;

 private:
  palvora::platform::Bytes reply_{'{', '"', 't', 'o', 't', 'a', 'l', 'R', 'e',
                                  's', 'u', 'l', 't', 's', '"', ':', '7', '}'};
};

// 20 conditions of every kind, with values that need quoting and escaping.
std::shared_ptr<PalvoraService> twentyConditions() {
  auto q = PalvoraService::initWithName("Book");
  q->whereEqualWithKey("author", "Ann O'Brien");
  q->whereEqualWithKey("year", 1990);
  q->whereEqualWithKey("rating", 4.5);
  q->whereNotEqualWithKey("status", "closed");
  q->whereNotEqualWithKey("pages", 0);
  q->whereExistsWithKey("cover", true);
  q->whereExistsWithKey("deleted", false);
  q->whereMatchesWithKey("isbn", "\"^97[89]\"");
  q->whereStartsWithWithKey("title", "Harry P.");
  q->whereEndsWithWithKey("title", "(2nd ed.)");
  q->whereContainedInWithKey("tag", {"fantasy", "young adult", "magic"});
  q->whereAllContaintedInWithKey("lang", {"en", "tr"});
  q->whereGreatherThanWithKey("year", 1980);
  q->whereLessThanOrEqualWithKey("year", 2020);
  q->whereGreatherThanOrEqualWithKey("price", 9.99);
  q->whereLessThanWithKey("price", 50);
  q->whereGreatherThanWithKey("title", "A");
  q->whereLessThanWithKey("stock", 1000);
  q->whereEqualWithKey("city", "İstanbul");
  q->whereContainedInWithKey("format", {"paperback", "e\"book"});
  q->setSearchText(std::string("wizard school"));
  q->setSortBy(std::string("year"));
  return q;
}

void BM_RecordAndAssemble20(benchmark::State& state) {
  for (auto _ : state) {
    auto q = twentyConditions();
    std::string condition = q->getCustomCondition();
    benchmark::DoNotOptimize(condition.data());
  }
}
BENCHMARK(BM_RecordAndAssemble20);

void BM_AssembleAndComposeCount20(benchmark::State& state) {
  palvora::platform::useStorageUnder(std::filesystem::temp_directory_path() /
                                     ("palvora-bench-" + std::to_string(::getpid())));
  auto transport = std::make_shared<AnsweringTransport>();
  palvora::platform::setTransport(transport);
  PalvoraClient::initWithApiKey("bench-api-key");
  auto q = twentyConditions();
  for (auto _ : state) {
    benchmark::DoNotOptimize(q->count());
  }
  state.counters["url_bytes"] =
      benchmark::Counter(static_cast<double>(transport->urlBytes) / state.iterations());
}
BENCHMARK(BM_AssembleAndComposeCount20);

}  // namespace

BENCHMARK_MAIN();
