// Background work at scale, side by side in one run: 128 and 1024 concurrent background
// searches of the library against the same number of POSTs (each reply parsed with
// nlohmann::json) made by
//   - a pool of 64 threads, each with one reused libcurl handle, and
//   - std::async, one thread and one libcurl handle per request,
// all against an in-process responder that answers every request 20 ms after it arrived and
// accepts 4096 pending connections (one epoll thread, so it never limits concurrency).
// Also the memory per in-flight operation: the growth of the resident set from before a cold
// round (no worker threads yet) to the moment every request of the round is pending at the
// responder, divided by the number of requests.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_background_scale
//   build/bench/bench/bench_background_scale
// The ratios (medians) are printed at the end; the summary reads every repetition, so leave
// out --benchmark_report_aggregates_only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/palvora.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace platform = palvora::platform;

constexpr auto kLatency = std::chrono::milliseconds(20);
constexpr auto kDrainLimit = std::chrono::minutes(2);
constexpr int kPoolThreads = 64;

// Resident set size in bytes.
long long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Answers every HTTP/1.1 request 20 ms after it has fully arrived, on kept-alive connections.
class DelayedResponder {
 public:
  DelayedResponder() {
    Json entries = Json::array();
    for (int i = 0; i < 10; ++i) {
      entries.push_back({{"content",
                          {{"path", "lumivoldcontents/" + std::to_string(i)},
                           {"createDate", "2026-12-21T01:00:00Z"},
                           {"updateDate", "2026-12-21T01:00:00Z"},
                           {"data",
                            {{"palvora-lumivold:api-content-type", "Book"},
                             {"title", "Book " + std::to_string(i)},
                             {"year", 1961 + i}}}}},
                         {"owner", {{"nodeName", "bench-user"}}},
                         {"type", {{"name", "palvora-lumivold:lumivold"}}}});
    }
    const std::string body = Json{{"entry", entries}, {"totalResults", 10}}.dump();
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watch(listener_, EPOLLIN);
    watch(wake_, EPOLLIN);
    thread_ = std::thread([this] { run(); });
  }

  ~DelayedResponder() {
    stop_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, connection] : connections_) ::close(fd);
    ::close(listener_);
    ::close(epoll_);
    ::close(wake_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // From now on, samples the resident set each time more requests are pending than before.
  void startSampling() {
    peakPending_ = 0;
    residentAtPeak_ = residentBytes();
    sampling_ = true;
  }
  // Stops sampling; the most requests pending at once and the resident set at that moment.
  std::pair<int, long long> stopSampling() {
    sampling_ = false;
    return {peakPending_.load(), residentAtPeak_.load()};
  }

 private:
  struct Connection {
    std::string in;
    std::string out;
    std::uint64_t generation = 0;
  };
  struct Due {
    Clock::time_point at;
    int fd;
    std::uint64_t generation;
  };

  void watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void run() {
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      int timeout = -1;
      if (!due_.empty()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(due_.front().at - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
        } else if (fd != wake_) {
          if (events[i].events & EPOLLOUT) flush(fd);
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(fd);
        }
      }
      const auto now = Clock::now();
      // Every reply waits the same time, so the queue is in order of due time.
      while (!due_.empty() && due_.front().at <= now) {
        const Due due = due_.front();
        due_.pop_front();
        --pending_;
        auto found = connections_.find(due.fd);
        if (found == connections_.end() || found->second.generation != due.generation) continue;
        found->second.out += reply_;
        flush(due.fd);
      }
    }
  }

  void acceptAll() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Connection& connection = connections_[fd];
      connection = Connection{};
      connection.generation = ++generations_;
      watch(fd, EPOLLIN);
    }
  }

  void close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  void readFrom(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        connection.in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        return;
      }
      if (errno == EAGAIN) break;
    }
    // Each complete request (headers and the body its Content-Length names) is answered later.
    while (true) {
      const std::size_t end = connection.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::size_t bodyLength = 0;
      std::string head = connection.in.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t field = head.find("\r\ncontent-length:");
      if (field != std::string::npos) bodyLength = std::stoul(head.substr(field + 17));
      if (connection.in.size() < end + 4 + bodyLength) return;
      connection.in.erase(0, end + 4 + bodyLength);
      due_.push_back({Clock::now() + kLatency, fd, connection.generation});
      const int pending = ++pending_;
      if (sampling_ && pending > peakPending_) {
        peakPending_ = pending;
        residentAtPeak_ = residentBytes();
      }
    }
  }

  void flush(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    while (!connection.out.empty()) {
      const ssize_t n = ::write(fd, connection.out.data(), connection.out.size());
      if (n > 0) {
        connection.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      close(fd);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | (connection.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }

  std::string reply_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::unordered_map<int, Connection> connections_;
  std::uint64_t generations_ = 0;
  std::deque<Due> due_;
  int pending_ = 0;
  std::atomic<bool> sampling_{false};
  std::atomic<int> peakPending_{0};
  std::atomic<long long> residentAtPeak_{0};
};

DelayedResponder* g_responder = nullptr;
std::string g_searchUrl;  // the URL the library's search sends

std::shared_ptr<PalvoraService> search() {
  auto query = PalvoraService::initWithName("Book");
  query->whereGreatherThanWithKey("year", 1960);
  return query;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One POST with the library's URL on `curl` (options set here), its reply parsed; true when
// it found the ten books.
bool rawSearch(CURL* curl) {
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, g_searchUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return false;
  const Json json = Json::parse(body, nullptr, false);
  return json.is_object() && json["entry"].size() == 10;
}

// The library: every search started in the background at once, drained until all arrived.
std::string libraryRound(int count) {
  int delivered = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    search()->searchInBackgroundWithBlock(
        [&](PalvoraService::ContentList list, std::optional<PalvoraError> error) {
          ++delivered;
          if (error || list.size() != 10) ++failed;
        });
  }
  if (!PalvoraMainQueue::runUntil([&] { return delivered == count; }, kDrainLimit)) {
    return "not every search was delivered";
  }
  return failed ? "a search failed" : "";
}

// 64 threads, each with its own reused easy handle, taking requests from one queue.
class CurlPool {
 public:
  CurlPool() {
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~CurlPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  // Runs `count` searches; the number that failed.
  int round(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    queued_ = count;
    left_ = count;
    failed_ = 0;
    ready_.notify_all();
    done_.wait(lock, [this] { return left_ == 0; });
    return failed_;
  }

 private:
  void work() {
    CURL* curl = curl_easy_init();
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stop_ || queued_ > 0; });
      if (stop_) break;
      --queued_;
      lock.unlock();
      const bool ok = rawSearch(curl);
      lock.lock();
      if (!ok) ++failed_;
      if (--left_ == 0) done_.notify_all();
    }
    lock.unlock();
    curl_easy_cleanup(curl);
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  int queued_ = 0, left_ = 0, failed_ = 0;
  bool stop_ = false;
};

// std::async: one thread and one fresh easy handle per search; the number that failed.
int asyncRound(int count) {
  std::vector<std::future<bool>> futures;
  futures.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    futures.push_back(std::async(std::launch::async, [] {
      CURL* curl = curl_easy_init();
      const bool ok = curl && rawSearch(curl);
      curl_easy_cleanup(curl);
      return ok;
    }));
  }
  int failed = 0;
  for (auto& future : futures) failed += future.get() ? 0 : 1;
  return failed;
}

void BM_Library(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string failure = libraryRound(count);  // not timed: starts the workers
  for (auto _ : state) {
    if (failure.empty()) failure = libraryRound(count);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
}

void BM_CurlPool64(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  CurlPool pool;
  int failed = pool.round(count);  // not timed: opens the connections
  for (auto _ : state) {
    if (!failed) failed = pool.round(count);
    if (failed) {
      state.SkipWithError("a search failed");
      return;
    }
  }
}

void BM_StdAsync(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  int failed = asyncRound(count);
  for (auto _ : state) {
    if (!failed) failed = asyncRound(count);
    if (failed) {
      state.SkipWithError("a search failed");
      return;
    }
  }
}

BENCHMARK(BM_Library)
    ->Arg(128)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_CurlPool64)
    ->Arg(128)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_StdAsync)
    ->Arg(128)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Median real time per iteration of each benchmark instance, over its repetitions.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      seconds_[run.run_name.str()].push_back(run.real_accumulated_time / run.iterations);
    }
  }
  double seconds(const std::string& name) const {
    auto found = seconds_.find(name);
    if (found == seconds_.end()) return -1;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

// Resident growth per in-flight operation of one cold round of `count` operations.
template <typename Round>
double bytesPerOperation(int count, Round round) {
  const long long before = residentBytes();
  g_responder->startSampling();
  round(count);
  const auto [pending, resident] = g_responder->stopSampling();
  return pending > 0 ? static_cast<double>(resident - before) / pending : -1;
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
  DelayedResponder responder;
  g_responder = &responder;
  PalvoraClient::setServiceBaseUrl(responder.url());
  PalvoraClient::initWithApiKey("bench-api-key");
  PalvoraClient::setCacheType(CacheTypeDefault);

  // The URL the library sends, so the baselines send the same request line.
  {
    std::shared_ptr<platform::HttpTransport> plain = platform::transport();
    struct Recording : platform::HttpTransport {
      std::shared_ptr<platform::HttpTransport> next;
      std::string url;
      platform::HttpReply perform(const platform::HttpRequest& request) override {
        url = request.url;
        return next->perform(request);
      }
    };
    auto recording = std::make_shared<Recording>();
    recording->next = plain;
    platform::setTransport(recording);
    search()->search();
    platform::setTransport(plain);
    g_searchUrl = recording->url;
  }

  // Memory per in-flight operation, cold (no worker threads or connections yet).
  const double libraryBytes = bytesPerOperation(1024, libraryRound);
  const double asyncBytes = bytesPerOperation(1024, asyncRound);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nConcurrent background searches at 20 ms latency (medians)\n");
  for (const int count : {128, 1024}) {
    const std::string suffix = "/" + std::to_string(count) + "/iterations:10/real_time";
    const double library = reporter.seconds("BM_Library" + suffix);
    const double pool = reporter.seconds("BM_CurlPool64" + suffix);
    const double async = reporter.seconds("BM_StdAsync" + suffix);
    if (library <= 0 || pool <= 0 || async <= 0) {
      std::printf("%5d: not measured\n", count);
      continue;
    }
    const double best = std::min(pool, async);
    std::printf(
        "%5d: library %.1f ms, 64-thread pool %.1f ms, std::async %.1f ms; "
        "library / best baseline %.2f (goal <= 1.2)\n",
        count, library * 1e3, pool * 1e3, async * 1e3, library / best);
  }
  std::printf(
      "resident growth per in-flight operation (cold round of 1024): library %.0f KiB, "
      "std::async %.0f KiB\n",
      libraryBytes / 1024, asyncBytes / 1024);
  std::filesystem::remove_all(scratch);
  return 0;
}
