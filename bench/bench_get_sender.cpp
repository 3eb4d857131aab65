// The client's GET sender against a raw libcurl loop on one reused easy handle, both talking
// to the same in-process HTTP server on loopback that answers a small JSON body.
//
// The raw loop is the floor: options set once, one kept-alive connection, nothing composed.
// The sender adds what every request of the library pays: the token read, the URL composed
// and checked, the thread's handle reset and set up, the header list, the error handling.
//
// Run (Release build without sanitizers):
//   build/<dir>/bench/bench_get_sender --benchmark_repetitions=15
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// and compare the two medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LocalResponder.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"

namespace {

constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kReply = "{\"entry\":{\"path\":\"bench/item\",\"name\":\"Bench\",\"n\":1}}";
constexpr const char* kPathAndQuery = "/content/get?path=bench/item";

// The server runs for the whole program.
palvora::bench::LocalResponder& server() {
  static const std::string reply = kReply;
  static palvora::bench::LocalResponder s(
      nullptr, [](const httplib::Request&) -> const std::string& { return reply; });
  return s;
}

void BM_GetSender(benchmark::State& state) {
  PalvoraClient::initWithApiKey(kApiKey);
  std::shared_ptr<PalvoraClient> client = PalvoraClient::sharedInstance();
  const std::string url = server().url(kPathAndQuery);
  for (auto _ : state) {
    std::optional<PalvoraError> error;
    std::optional<std::vector<std::uint8_t>> reply = client->sendHttpGETWithUrlString(url, &error);
    if (!reply) {
      state.SkipWithError("the GET sender failed");
      break;
    }
    benchmark::DoNotOptimize(reply->data());
  }
}
BENCHMARK(BM_GetSender)->UseRealTime();

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::vector<std::uint8_t>*>(out);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

void BM_RawCurlReusedHandle(benchmark::State& state) {
  // The same URL the sender composes, so both send the same request line.
  const std::string url =
      server().url(kPathAndQuery) + "&st=" + kApiKey + "&sdk=ios&sdkVersion=v.1.1.0";
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::vector<std::uint8_t> body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("curl_easy_perform failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_RawCurlReusedHandle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
