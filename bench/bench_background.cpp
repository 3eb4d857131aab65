// Background forms against a palvora-emulator that waits 20 ms before each answer
// (--latency 20): 128 content searches made one after another synchronously, against the same
// 128 searches started at once in the background and drained until all were delivered, in
// the same run. The background run should be at least 10 times faster; the ratio is printed
// at the end. Also the library's own cost per background operation with no network: a no-op
// operation from submit to delivery, in a batch of 1000 and one at a time.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_background
//   build/bench/bench/bench_background
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Background.h"
#include "palvora/palvora.h"
#include "support/Emulator.h"

namespace {

using palvora::detail::ErrorSlot;
using palvora::testing::EmulatorProcess;
using palvora::testing::TempDir;
namespace platform = palvora::platform;

constexpr int kSearches = 128;
constexpr int kBooks = 32;
constexpr int kOverheadBatch = 1000;
constexpr auto kDrainLimit = std::chrono::minutes(2);

// The i-th search: books after a year, so that the searches differ and each finds some.
std::shared_ptr<PalvoraService> search(int i) {
  auto q = PalvoraService::initWithName("Book");
  q->whereGreatherThanWithKey("year", 1960 + i % (kBooks / 2));
  return q;
}

// The library's pool gives each concurrent background operation a thread of its own, each
// with its own connection, kept open while the thread lives. So that the network calls made
// outside the pool do not hold a connection of their own for the rest of the run, they run on
// a thread of their own, whose connection closes when it ends.
template <typename Work>
void onOwnThread(Work work) {
  std::thread(work).join();
}

void BM_SequentialSearches(benchmark::State& state) {
  for (auto _ : state) {
    bool failed = false;
    onOwnThread([&] {
      for (int i = 0; i < kSearches && !failed; ++i) {
        std::optional<PalvoraError> error;
        std::optional<PalvoraService::ContentList> list = search(i)->search(&error);
        failed = error || !list || list->empty();
      }
    });
    if (failed) {
      state.SkipWithError("a search failed");
      return;
    }
  }
}
BENCHMARK(BM_SequentialSearches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Starts the searches at once and drains until all were delivered; an empty text on success.
std::string backgroundRound() {
  int delivered = 0, failed = 0;
  for (int i = 0; i < kSearches; ++i) {
    search(i)->searchInBackgroundWithBlock(
        [&](PalvoraService::ContentList list, std::optional<PalvoraError> error) {
          ++delivered;
          if (error || list.empty()) ++failed;
        });
  }
  if (!PalvoraMainQueue::runUntil([&] { return delivered == kSearches; }, kDrainLimit)) {
    return "not every search was delivered";
  }
  return failed ? "a search failed" : "";
}

void BM_BackgroundSearches(benchmark::State& state) {
  // A first round, not timed, starts the pool's threads and opens their connections.
  std::string failure = backgroundRound();
  for (auto _ : state) {
    if (failure.empty()) failure = backgroundRound();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
}
BENCHMARK(BM_BackgroundSearches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A batch of no-op operations submitted at once, drained until all were delivered.
void BM_OverheadBatch(benchmark::State& state) {
  for (auto _ : state) {
    int delivered = 0;
    for (int i = 0; i < kOverheadBatch; ++i) {
      palvora::detail::runInBackground<int>([](ErrorSlot*) { return 1; },
                                            [&](int value, ErrorSlot) { delivered += value; });
    }
    if (!PalvoraMainQueue::runUntil([&] { return delivered == kOverheadBatch; }, kDrainLimit)) {
      state.SkipWithError("not every operation was delivered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kOverheadBatch);
}
BENCHMARK(BM_OverheadBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One no-op operation at a time: submit, then drain until it was delivered.
void BM_OverheadOneAtATime(benchmark::State& state) {
  for (auto _ : state) {
    bool delivered = false;
    palvora::detail::runInBackground<int>([](ErrorSlot*) { return 1; },
                                          [&](int, ErrorSlot) { delivered = true; });
    if (!PalvoraMainQueue::runUntil([&] { return delivered; }, kDrainLimit)) {
      state.SkipWithError("the operation was not delivered");
      return;
    }
  }
}
BENCHMARK(BM_OverheadOneAtATime)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console report, keeping each benchmark's real time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      seconds_[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
    }
  }

  // Seconds per iteration, or a negative value when the benchmark did not run.
  double seconds(const std::string& name) const {
    auto found = seconds_.find(name);
    return found == seconds_.end() ? -1 : found->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Everything the library stores goes under a temporary directory; the emulator answers on
  // loopback after 20 ms.
  TempDir dir;
  platform::useStorageUnder(dir.path());
  std::unique_ptr<EmulatorProcess> emulator;
  try {
    EmulatorProcess::Launch launch;
    launch.requestLog = false;
    launch.extraArgs = {"--latency", "20"};
    emulator = EmulatorProcess::launch(launch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start palvora-emulator: %s\n", e.what());
    return 1;
  }
  PalvoraClient::setServiceBaseUrl(emulator->url());
  PalvoraClient::initWithApiKey(palvora::testing::kIntegrationApiKey);
  PalvoraClient::setCacheType(0);
  bool stored = true;
  onOwnThread([&] {
    for (int i = 0; i < kBooks && stored; ++i) {
      auto book = PalvoraContent::initWithObjectName("Book");
      book->add("title", "Book " + std::to_string(i));
      book->add("year", 1960 + i);
      stored = book->create();
    }
  });
  if (!stored) {
    std::fprintf(stderr, "cannot store the books\n");
    return 1;
  }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double background = reporter.seconds("BM_BackgroundSearches");
  const double sequential = reporter.seconds("BM_SequentialSearches");
  if (background > 0 && sequential > 0) {
    std::printf("%d searches at 20 ms latency: background %.1f ms, sequential %.1f ms, %.1fx\n",
                kSearches, background * 1e3, sequential * 1e3, sequential / background);
  }
  const double batch = reporter.seconds("BM_OverheadBatch");
  const double single = reporter.seconds("BM_OverheadOneAtATime");
  if (batch > 0) {
    std::printf("overhead per background operation, batch of %d: %.2f us\n", kOverheadBatch,
                batch * 1e6 / kOverheadBatch);
  }
  if (single > 0) {
    std::printf("overhead per background operation, one at a time: %.2f us\n", single * 1e6);
  }
  return 0;
}
