// The request path against its floor, side by side in one run: raw libcurl on one reused easy
// handle sending the same request (the URL the library sent, captured from the wire) plus a
// nlohmann::json parse of the reply.
//
//  - search under the default cache policy (the reply is stored) on a static in-process
//    responder and on palvora-emulator;
//  - get of one object on the static responder (wall and CPU time of the calling thread);
//  - a cache-only hit after one network search filled the entry, against the network search
//    (also paired: the hit reads another query's entry);
//  - a 10 MB search reply: the peak of live heap bytes while the call runs (a counting
//    operator new/delete; libcurl's own buffers come from malloc and are the same on both
//    sides), the library's search against libcurl + parse keeping the parsed reply.
//
// The peak is measured by a program of its own, bench_request_peak (this file built with
// PALVORA_BENCH_COUNT_HEAP): counting every allocation costs atomic operations on each new and
// delete, which would tax the timed benchmarks, and most of all those that mostly allocate
// (a cache hit copies a parsed reply).
//
// Each timed comparison also runs paired: the library's request and the floor's alternate
// within one benchmark, so both meet the same load (see runPaired); on a shared machine those
// ratios are the ones to read.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_request_path bench_request_peak
//   build/bench/bench/bench_request_path --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true
//   build/bench/bench/bench_request_peak
// The ratios (medians of the repetitions) are printed at the end; the summary reads every
// repetition, so leave out --benchmark_report_aggregates_only.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LocalResponder.h"
#include "PairedRun.h"
#include "palvora/palvora.h"
#include "platform/AtomicFile.h"
#ifdef PALVORA_BENCH_WITH_EMULATOR
#include "support/Emulator.h"
#endif

#ifdef PALVORA_BENCH_COUNT_HEAP
// --- Live heap bytes ------------------------------------------------------------------------
// Every operator new and delete of the program counts the usable size of its block.
namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
#endif  // PALVORA_BENCH_COUNT_HEAP

namespace {

using Json = nlohmann::json;
namespace platform = palvora::platform;

constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kGetPath = "bench/item";

// One stored object as the service returns it.
Json entry(int i, std::size_t textBytes) {
  const std::string path = "lumivoldcontents/" + std::to_string(i);
  return {{"content",
           {{"path", path},
            {"site", "bench-site"},
            {"createDate", "2026-12-21T01:00:00Z"},
            {"updateDate", "2026-12-21T01:00:00Z"},
            {"data",
             {{"palvora-lumivold:api-content-type", "Book"},
              {"title", "Book " + std::to_string(i)},
              {"year", 1960 + i % 50},
              {"price", 9.5 + i},
              {"text", std::string(textBytes, static_cast<char>('a' + i % 26))}}}}},
          {"owner", {{"nodeName", "bench-user"}}},
          {"type", {{"name", "palvora-lumivold:lumivold"}}}};
}

// A search reply of `entries` objects with `textBytes` of text each.
std::string searchReply(int entries, std::size_t textBytes) {
  Json list = Json::array();
  for (int i = 0; i < entries; ++i) list.push_back(entry(i, textBytes));
  return Json{{"entry", list}, {"totalResults", entries}}.dump();
}

const std::string& smallReply() {
  static const std::string reply = searchReply(10, 60);
  return reply;
}
const std::string& largeReply() {
  // 20,000 entries of about 500 bytes: 10 MB.
  static const std::string reply = searchReply(20000, 250);
  return reply;
}
const std::string& getReply() {
  static const std::string reply = Json{{"entry", entry(1, 60)}}.dump();
  return reply;
}

// The static responder: every POST gets the small search reply, except those whose condition
// asks for the large one; every GET gets one object. It runs for the whole program.
palvora::bench::LocalResponder& responder() {
  static palvora::bench::LocalResponder r(
      [](const httplib::Request& request) -> const std::string& {
        return request.target.find("large") != std::string::npos ? largeReply() : smallReply();
      },
      [](const httplib::Request&) -> const std::string& { return getReply(); });
  return r;
}

// The transport in force, recording the URL of each request it passes on.
class RecordingTransport : public platform::HttpTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<platform::HttpTransport> next)
      : next_(std::move(next)) {}
  platform::HttpReply perform(const platform::HttpRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = request.url;
    }
    return next_->perform(request);
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<platform::HttpTransport> next_;
  std::mutex mutex_;
  std::string last_;
};

// Runs `operation` once through a recording transport; the URL it sent.
template <typename Operation>
std::string urlSentBy(Operation operation) {
  std::shared_ptr<platform::HttpTransport> plain = platform::transport();
  auto recording = std::make_shared<RecordingTransport>(plain);
  platform::setTransport(recording);
  operation();
  platform::setTransport(plain);
  return recording->last();
}

std::shared_ptr<PalvoraService> largeSearch() {
  auto query = PalvoraService::initWithName("Book");
  query->whereEqualWithKey("size", "large");
  return query;
}

#ifndef PALVORA_BENCH_COUNT_HEAP
std::shared_ptr<PalvoraService> smallSearch() {
  auto query = PalvoraService::initWithName("Book");
  query->whereGreatherThanWithKey("year", 1960);
  return query;
}
#endif

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The floor: one easy handle kept for the whole benchmark, options set once.
class RawCurl {
 public:
  RawCurl(const std::string& url, bool post) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Accept:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    if (post) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
    }
  }
  ~RawCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // The parsed reply, or null when the request failed.
  Json fetch() {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) return nullptr;
    Json json = Json::parse(body_, nullptr, false);
    std::string().swap(body_);
    return json;
  }

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

#ifndef PALVORA_BENCH_COUNT_HEAP
// --- Paired runs ----------------------------------------------------------------------------
// The library's request and the floor's, one after the other in every iteration (which goes
// first alternates), each timed by the wall clock and by the calling thread's CPU clock. Both
// sides meet the same machine load at the same moment, so their ratio holds still on a busy
// machine where two separate benchmarks drift apart. The counters are the ratios of the sums.

// `library` and `floor` return false when their request failed.
template <typename Library, typename Floor>
void runPaired(benchmark::State& state, Library library, Floor floor) {
  palvora::bench::runPaired(state, library, floor, "the library's request failed",
                            "the floor's request failed");
}

#endif  // !PALVORA_BENCH_COUNT_HEAP

// --- The static responder -------------------------------------------------------------------

std::string g_searchUrl, g_getUrl, g_largeUrl;

void useResponder() {
  PalvoraClient::setServiceBaseUrl(responder().url());
  PalvoraClient::initWithApiKey(kApiKey);
  PalvoraClient::setCacheType(CacheTypeDefault);
}

#ifndef PALVORA_BENCH_COUNT_HEAP
void BM_LibrarySearch(benchmark::State& state) {
  useResponder();
  auto query = smallSearch();
  for (auto _ : state) {
    std::optional<PalvoraError> error;
    auto list = query->search(&error);
    if (error || !list || list->size() != 10) {
      const std::string why =
          "the search failed: " + (error ? error->message() + " " + error->detail()
                                         : std::to_string(list ? list->size() : 0));
      state.SkipWithError(why.c_str());
      return;
    }
    benchmark::DoNotOptimize(list->data());
  }
}

void BM_RawSearch(benchmark::State& state) {
  RawCurl raw(g_searchUrl, true);
  for (auto _ : state) {
    Json json = raw.fetch();
    if (!json.is_object() || json["entry"].size() != 10) {
      state.SkipWithError("the raw search failed");
      return;
    }
    benchmark::DoNotOptimize(json);
  }
}

void BM_LibraryGet(benchmark::State& state) {
  useResponder();
  auto query = PalvoraService::initWithName("Book");
  query->setPath(std::string(kGetPath));
  for (auto _ : state) {
    std::optional<PalvoraError> error;
    auto content = query->get(&error);
    if (error || !content) {
      state.SkipWithError("the get failed");
      return;
    }
    benchmark::DoNotOptimize(content.get());
  }
}

void BM_RawGet(benchmark::State& state) {
  RawCurl raw(g_getUrl, false);
  for (auto _ : state) {
    Json json = raw.fetch();
    if (!json.is_object()) {
      state.SkipWithError("the raw get failed");
      return;
    }
    benchmark::DoNotOptimize(json);
  }
}

bool librarySearchOnce(PalvoraService& query) {
  std::optional<PalvoraError> error;
  auto list = query.search(&error);
  benchmark::DoNotOptimize(list);
  return !error && list && list->size() == 10;
}

bool rawSearchOnce(RawCurl& raw) {
  Json json = raw.fetch();
  benchmark::DoNotOptimize(json);
  return json.is_object() && json["entry"].size() == 10;
}

void BM_PairedSearch(benchmark::State& state) {
  useResponder();
  auto query = smallSearch();
  RawCurl raw(g_searchUrl, true);
  runPaired(
      state, [&] { return librarySearchOnce(*query); }, [&] { return rawSearchOnce(raw); });
}

void BM_PairedGet(benchmark::State& state) {
  useResponder();
  auto query = PalvoraService::initWithName("Book");
  query->setPath(std::string(kGetPath));
  RawCurl raw(g_getUrl, false);
  runPaired(
      state,
      [&] {
        std::optional<PalvoraError> error;
        auto content = query->get(&error);
        benchmark::DoNotOptimize(content);
        return !error && content != nullptr;
      },
      [&] {
        Json json = raw.fetch();
        benchmark::DoNotOptimize(json);
        return json.is_object();
      });
}

// A search answered by the cache alone; the entry was filled by a network search.
void BM_CacheOnlyHit(benchmark::State& state) {
  useResponder();
  auto query = smallSearch();
  if (!query->search() || query->search()->size() != 10) {
    state.SkipWithError("the filling search failed");
    return;
  }
  PalvoraClient::setCacheType(CacheTypeCacheOnly);
  for (auto _ : state) {
    std::optional<PalvoraError> error;
    auto list = query->search(&error);
    if (error || !list || list->size() != 10) {
      state.SkipWithError("the cache did not answer");
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
  PalvoraClient::setCacheType(CacheTypeDefault);
}

// The network search and a cache-only hit, paired: every iteration runs one of each. The hit
// reads the entry of another query (filled once), so the network search's own cache writes
// never change the entry the hit reads. The network side waits for its entry's write behind
// the caller, which is its own work and would otherwise land in the hit's time on one core.
void BM_PairedCacheHit(benchmark::State& state) {
  useResponder();
  auto network = smallSearch();
  auto cachedQuery = PalvoraService::initWithName("Book");
  cachedQuery->whereGreatherThanWithKey("year", 1950);
  if (!cachedQuery->search() || !librarySearchOnce(*network)) {
    state.SkipWithError("the filling search failed");
    return;
  }
  runPaired(
      state,
      [&] {
        PalvoraClient::setCacheType(CacheTypeDefault);
        const bool ok = librarySearchOnce(*network);
        platform::detail::drainCacheWrites();
        return ok;
      },
      [&] {
        PalvoraClient::setCacheType(CacheTypeCacheOnly);
        return librarySearchOnce(*cachedQuery);
      });
  PalvoraClient::setCacheType(CacheTypeDefault);
}

// The 10 MB search reply (20000 objects), its time paired with libcurl + parse of the same reply.
void BM_PairedLargeSearch(benchmark::State& state) {
  useResponder();
  auto query = largeSearch();
  RawCurl raw(g_largeUrl, true);
  runPaired(
      state,
      [&] {
        std::optional<PalvoraError> error;
        auto list = query->search(&error);
        benchmark::DoNotOptimize(list);
        platform::detail::drainCacheWrites();
        return !error && list && list->size() == 20000;
      },
      [&] {
        Json json = raw.fetch();
        benchmark::DoNotOptimize(json);
        return json.is_object() && json["entry"].size() == 20000;
      });
}

// An application's own cache directory that hands every call on to the default one, as a
// wrapper that counts or encrypts entries would.
class PassThroughDirectory : public platform::CacheDirectory {
 public:
  explicit PassThroughDirectory(std::shared_ptr<platform::CacheDirectory> inner)
      : inner_(std::move(inner)) {}
  std::optional<std::vector<std::string>> list() override { return inner_->list(); }
  std::optional<platform::Bytes> read(const std::string& name) override {
    return inner_->read(name);
  }
  bool write(const std::string& name, const platform::Bytes& bytes) override {
    return inner_->write(name, bytes);
  }
  bool remove(const std::string& name) override { return inner_->remove(name); }
  std::optional<std::string> stamp(const std::string& name) override { return inner_->stamp(name); }

 private:
  std::shared_ptr<platform::CacheDirectory> inner_;
};

// A cache-only hit through a pass-through directory against the same hit through the default
// directory it wraps, paired (the entry filled once, through the wrapper).
void BM_PairedWrapperHit(benchmark::State& state) {
  useResponder();
  const std::shared_ptr<platform::CacheDirectory> files = platform::cacheDirectory();
  const auto wrapper = std::make_shared<PassThroughDirectory>(files);
  auto query = smallSearch();
  platform::setCacheDirectory(wrapper);
  const bool filled = librarySearchOnce(*query);
  platform::detail::drainCacheWrites();
  platform::setCacheDirectory(files);
  if (!filled) {
    state.SkipWithError("the filling search failed");
    return;
  }
  PalvoraClient::setCacheType(CacheTypeCacheOnly);
  runPaired(
      state,
      [&] {
        platform::setCacheDirectory(wrapper);
        return librarySearchOnce(*query);
      },
      [&] {
        platform::setCacheDirectory(files);
        return librarySearchOnce(*query);
      });
  platform::setCacheDirectory(files);
  PalvoraClient::setCacheType(CacheTypeDefault);
}

#endif  // !PALVORA_BENCH_COUNT_HEAP

#ifdef PALVORA_BENCH_COUNT_HEAP
// Peak live heap bytes of one 10 MB search, counted from the bytes live before it.
void BM_LibraryLargeSearch(benchmark::State& state) {
  useResponder();
  auto query = largeSearch();
  long long peak = 0;
  for (auto _ : state) {
    const long long before = liveBytes.load();
    peakBytes = before;
    {
      std::optional<PalvoraError> error;
      auto list = query->search(&error);
      if (error || !list || list->size() != 20000) {
        state.SkipWithError("the large search failed");
        return;
      }
      benchmark::DoNotOptimize(list->data());
    }
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
}

void BM_RawLargeSearch(benchmark::State& state) {
  RawCurl raw(g_largeUrl, true);
  long long peak = 0;
  for (auto _ : state) {
    const long long before = liveBytes.load();
    peakBytes = before;
    {
      Json json = raw.fetch();
      if (!json.is_object() || json["entry"].size() != 20000) {
        state.SkipWithError("the raw large search failed");
        return;
      }
      benchmark::DoNotOptimize(json);
    }
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
}

BENCHMARK(BM_LibraryLargeSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawLargeSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
#else
BENCHMARK(BM_LibrarySearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibraryGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CacheOnlyHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedWrapperHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedLargeSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
#endif

// --- The emulator -------------------------------------------------------------------------

#ifdef PALVORA_BENCH_WITH_EMULATOR
std::unique_ptr<palvora::testing::EmulatorProcess> g_emulator;
std::string g_emulatorSearchUrl;

void useEmulator() {
  PalvoraClient::setServiceBaseUrl(g_emulator->url());
  PalvoraClient::initWithApiKey(palvora::testing::kIntegrationApiKey);
  PalvoraClient::setCacheType(CacheTypeDefault);
}

void BM_LibrarySearchEmulator(benchmark::State& state) {
  if (!g_emulator) {
    state.SkipWithError("no emulator");
    return;
  }
  useEmulator();
  auto query = smallSearch();
  for (auto _ : state) {
    std::optional<PalvoraError> error;
    auto list = query->search(&error);
    if (error || !list || list->size() != 10) {
      state.SkipWithError("the emulator search failed");
      return;
    }
    benchmark::DoNotOptimize(list->data());
  }
}

void BM_RawSearchEmulator(benchmark::State& state) {
  if (!g_emulator) {
    state.SkipWithError("no emulator");
    return;
  }
  RawCurl raw(g_emulatorSearchUrl, true);
  for (auto _ : state) {
    Json json = raw.fetch();
    if (!json.is_object() || json["entry"].size() != 10) {
      state.SkipWithError("the raw emulator search failed");
      return;
    }
    benchmark::DoNotOptimize(json);
  }
}

void BM_PairedSearchEmulator(benchmark::State& state) {
  if (!g_emulator) {
    state.SkipWithError("no emulator");
    return;
  }
  useEmulator();
  auto query = smallSearch();
  RawCurl raw(g_emulatorSearchUrl, true);
  runPaired(
      state, [&] { return librarySearchOnce(*query); }, [&] { return rawSearchOnce(raw); });
}

BENCHMARK(BM_LibrarySearchEmulator)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawSearchEmulator)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairedSearchEmulator)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Starts the emulator and stores the books the search finds (10 of them match).
bool startEmulator() {
  palvora::testing::EmulatorProcess::Launch launch;
  launch.requestLog = false;
  try {
    g_emulator = palvora::testing::EmulatorProcess::launch(launch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start palvora-emulator: %s\n", e.what());
    return false;
  }
  useEmulator();
  for (int i = 0; i < 10; ++i) {
    auto book = PalvoraContent::initWithObjectName("Book");
    book->add("title", "Book " + std::to_string(i));
    book->add("year", 1961 + i);
    book->add("text", std::string(60, 'a' + i));
    if (!book->create()) return false;
  }
  g_emulatorSearchUrl = urlSentBy([] { smallSearch()->search(); });
  return true;
}
#endif

// Medians of each benchmark's per-iteration times (real and CPU) and of its counters, over
// its repetitions.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      auto& samples = samples_[run.run_name.function_name];
      samples.real.push_back(run.real_accumulated_time / run.iterations);
      samples.cpu.push_back(run.cpu_accumulated_time / run.iterations);
      for (const auto& [counter, value] : run.counters)
        samples.counters[counter].push_back(value.value);
    }
  }

  // The median, or a negative value when the benchmark did not run.
  double real(const std::string& name) const { return median(name, &Samples::real); }
  double cpu(const std::string& name) const { return median(name, &Samples::cpu); }
  double counter(const std::string& name, const std::string& counter) const {
    auto found = samples_.find(name);
    if (found == samples_.end()) return -1;
    auto values = found->second.counters.find(counter);
    return values == found->second.counters.end() ? -1 : medianOf(values->second);
  }
  double peak(const std::string& name) const { return counter(name, "peakMB"); }

 private:
  struct Samples {
    std::vector<double> real, cpu;
    std::map<std::string, std::vector<double>> counters;
  };
  static double medianOf(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  double median(const std::string& name, std::vector<double> Samples::*which) const {
    auto found = samples_.find(name);
    return found == samples_.end() ? -1 : medianOf(found->second.*which);
  }
  std::map<std::string, Samples> samples_;
};

void printRatio(const char* what, double library, double floor, const char* goal) {
  if (library <= 0 || floor <= 0) {
    std::printf("%-52s not measured\n", what);
    return;
  }
  std::printf("%-52s %7.3f  (goal %s)\n", what, library / floor, goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char scratch[] = "/tmp/palvora-bench-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  platform::useStorageUnder(scratch);
  platform::setLogSink([](const std::string&) {});

  // The URLs the library sends, so the floor sends the same request lines.
  useResponder();
  g_largeUrl = urlSentBy([] { largeSearch()->search(); });
#ifndef PALVORA_BENCH_COUNT_HEAP
  g_searchUrl = urlSentBy([] { smallSearch()->search(); });
  g_getUrl = urlSentBy([] {
    auto query = PalvoraService::initWithName("Book");
    query->setPath(std::string(kGetPath));
    query->get();
  });
#endif
#ifdef PALVORA_BENCH_WITH_EMULATOR
  if (!startEmulator()) std::fprintf(stderr, "the emulator benchmarks are skipped\n");
#endif

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

#ifdef PALVORA_BENCH_COUNT_HEAP
  std::printf("\nRatio (library / floor, medians; floor = raw libcurl reused handle + parse)\n");
  printRatio("10 MB search, peak live heap bytes", reporter.peak("BM_LibraryLargeSearch"),
             reporter.peak("BM_RawLargeSearch"), "<= 1.3");
#else
  std::printf("\nRatios (library / floor, medians; floor = raw libcurl reused handle + parse)\n");
  printRatio("search, default policy, static responder (wall)", reporter.real("BM_LibrarySearch"),
             reporter.real("BM_RawSearch"), "<= 1.10");
  printRatio("search, default policy, emulator (wall)", reporter.real("BM_LibrarySearchEmulator"),
             reporter.real("BM_RawSearchEmulator"), "<= 1.10");
  printRatio("get of one object (wall)", reporter.real("BM_LibraryGet"), reporter.real("BM_RawGet"),
             "<= 1.10");
  printRatio("get of one object (CPU of the calling thread)", reporter.cpu("BM_LibraryGet"),
             reporter.cpu("BM_RawGet"), "<= 1.10");
  printRatio("network search / cache-only hit (wall)", reporter.real("BM_LibrarySearch"),
             reporter.real("BM_CacheOnlyHit"), ">= 5");

  std::printf("\nPaired ratios (library / floor in the same iterations, medians of repetitions)\n");
  const struct {
    const char* what;
    const char* benchmark;
    const char* counter;
  } paired[] = {
      {"search, default policy, static responder (wall)", "BM_PairedSearch", "wallRatio"},
      {"search, default policy, emulator (wall)", "BM_PairedSearchEmulator", "wallRatio"},
      {"get of one object (wall)", "BM_PairedGet", "wallRatio"},
      {"get of one object (CPU of the calling thread)", "BM_PairedGet", "cpuRatio"},
  };
  for (const auto& line : paired) {
    printRatio(line.what, reporter.counter(line.benchmark, line.counter), 1.0, "<= 1.10");
  }
  printRatio("network search / cache-only hit (wall)",
             reporter.counter("BM_PairedCacheHit", "wallRatio"), 1.0, ">= 5");
  printRatio("10 MB search reply (wall)", reporter.counter("BM_PairedLargeSearch", "wallRatio"),
             1.0, "<= 1.2");
  printRatio("cache-only hit, pass-through directory / default directory (wall)",
             reporter.counter("BM_PairedWrapperHit", "wallRatio"), 1.0, "<= 1.2");
#endif
  // Replies may still be on their way to disk behind the caller: what cannot be removed now
  // is left for the system's temporary-file cleaning.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
