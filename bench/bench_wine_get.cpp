// The timed side of bench/bench_wine_get: gets of one content object through the library,
// against a running emulator. The same source builds on Linux (the libcurl transport) and for
// Windows (the WinHTTP transport, run under Wine), so the script can time both in one run.
//
//   bench_wine_get URL API_KEY create       creates an object and prints its path
//   bench_wine_get URL API_KEY get PATH     then, for each line "N" on stdin, gets the object
//                                           N times and prints the N times in microseconds on
//                                           one line ("error ..." when a get fails)
//   bench_wine_get URL API_KEY fetch        the same with the transport alone fetching
//                                           URL/health (no request path, no store): how much
//                                           of a get is the transport's
//
// No Google Benchmark here: it is not cross-built for Windows; the script takes the medians.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "palvora/palvora.h"

namespace {

int usage() {
  std::cerr << "usage: bench_wine_get URL API_KEY create\n"
               "       bench_wine_get URL API_KEY get PATH   (then \"N\" lines on stdin)\n"
               "       bench_wine_get URL API_KEY fetch      (then \"N\" lines on stdin)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[3];
  // The program's files (cache, preferences, credentials) stay in a directory of its own.
  std::error_code ec;
  palvora::platform::setApplicationName("palvora-bench-wine-get");
  palvora::platform::useStorageUnder(std::filesystem::temp_directory_path(ec) /
                                     "palvora-bench-wine-get");
  PalvoraClient::initWithApiKey(argv[2]);
  PalvoraClient::setServiceBaseUrl(argv[1]);

  std::optional<PalvoraError> error;
  if (mode == "create" && argc == 4) {
    auto note = PalvoraContent::initWithObjectName("BenchNote");
    note->add("title", "one object to get");
    note->add("count", 7);
    if (!note->create(&error) || !note->path()) {
      std::cerr << "create failed: " << (error ? error->detail() : "no path") << "\n";
      return 1;
    }
    std::cout << *note->path() << std::endl;
    return 0;
  }
  const bool fetch = mode == "fetch" && argc == 4;
  if (!fetch && (mode != "get" || argc != 5)) return usage();
  const std::string path = fetch ? std::string() : argv[4];
  palvora::platform::HttpRequest health;
  health.method = "GET";
  health.url = std::string(argv[1]) + "/health";
  std::string line;
  while (std::getline(std::cin, line)) {
    const long count = std::strtol(line.c_str(), nullptr, 10);
    if (count <= 0) break;
    std::string times;
    for (long i = 0; i < count; ++i) {
      std::chrono::steady_clock::duration spent{};
      if (fetch) {
        const auto started = std::chrono::steady_clock::now();
        const palvora::platform::HttpReply reply = palvora::platform::transport()->perform(health);
        spent = std::chrono::steady_clock::now() - started;
        if (!reply.received() || reply.status != 200) {
          times = "error fetching /health: " + reply.failureText;
          break;
        }
      } else {
        auto query = PalvoraService::initWithName("BenchNote");
        query->setPath(path);
        const auto started = std::chrono::steady_clock::now();
        std::shared_ptr<PalvoraContent> got = query->get(&error);
        spent = std::chrono::steady_clock::now() - started;
        if (!got || error) {
          times = "error " + (error ? error->detail() : std::string("no object"));
          break;
        }
      }
      if (!times.empty()) times += ' ';
      times += std::to_string(std::chrono::duration<double, std::micro>(spent).count());
    }
    std::cout << times << std::endl;
  }
  return 0;
}
