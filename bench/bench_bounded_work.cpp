// Bounded work in the emulator, measured side by side in one run:
//   text    a free-text search for "a" x N + "b" in a value of 300 KB of "a" (the worst case of
//           a substring search), by the former matcher (a caseless literal pattern compiled
//           by RE2 with the emulator's pattern memory bound) and by TextSearch (folded once,
//           one pass over the value); the ratio of the two for each N;
//   regex   $regex patterns up to the largest program accepted, matched against 300 KB
//           (the easy case, and patterns whose automaton outgrows its memory): nanoseconds per
//           byte, the work charged per byte, and so the time one unit of budget may take;
//   http    the whole search over HTTP (in-process emulator, one object of 300 KB, searchText
//           of 999 and of 16,000 characters), against one GET /health round trip.
//
// Run (Release build without sanitizers):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPALVORA_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_bounded_work
//   build/bench/bench/bench_bounded_work            # the former matcher up to N = 4000
//   build/bench/bench/bench_bounded_work --full     # and at N = 16000 (about a minute)
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/Emulator.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/protocol/Wire.h"
#include "query/Condition.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace emu = palvora::emulator;

// The median milliseconds of `runs` calls of `body`.
double medianMs(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

const std::string& value300k() {
  static const std::string value(300 * 1000, 'a');
  return value;
}

void textSearch(bool full) {
  std::printf("text: \"a\" x N + \"b\" in 300 KB of \"a\" (median ms)\n");
  std::printf("%8s %14s %14s %10s\n", "N", "former (RE2)", "TextSearch", "ratio");
  for (int n : {1000, 2000, 4000, 16000}) {
    const std::string needle = std::string(static_cast<std::size_t>(n), 'a') + "b";
    double former = -1;
    if (n <= 4000 || full) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      options.set_max_mem(8 << 20);  // the emulator's pattern memory bound
      options.set_case_sensitive(false);
      options.set_literal(true);
      re2::RE2 literal(needle, options);
      former = medianMs(n <= 2000 ? 3 : 1, [&] {
        if (re2::RE2::PartialMatch(value300k(), literal)) std::printf("unexpected match\n");
      });
    }
    const auto search = emu::TextSearch::compile(needle);
    const double now = medianMs(7, [&] {
      if (search->contains(value300k())) std::printf("unexpected match\n");
    });
    if (former >= 0) {
      std::printf("%8d %14.2f %14.3f %10.0f\n", n, former, now, former / now);
    } else {
      std::printf("%8d %14s %14.3f %10s\n", n, "(--full)", now, "");
    }
  }
}

void regexSearch() {
  // A text of a and b, where "a[ab]{k}c" makes RE2's automaton outgrow its memory.
  std::string mixed(300 * 1000, 'a');
  std::uint32_t seed = 1;
  for (char& c : mixed) {
    seed = seed * 1103515245u + 12345u;
    c = (seed >> 16) & 1 ? 'a' : 'b';
  }
  std::printf("\nregex: against 300 KB (the work charged per byte is 1 + 4 x the program)\n");
  std::printf("%-22s %8s %11s %10s %9s %15s\n", "pattern", "program", "median ms", "ns/byte",
              "charged", "ns per charged");
  struct Shape {
    std::string name;
    std::string pattern;
    const std::string* text;
  };
  const std::vector<Shape> shapes = {
      {"a{10}b written out", std::string(10, 'a') + "b", &value300k()},
      {"a{1000}b written out", std::string(1000, 'a') + "b", &value300k()},
      {"a[ab]{5}c", "a[ab]{5}c", &mixed},
      {"a[ab]{20}c", "a[ab]{20}c", &mixed},
      {"a[ab]{100}c", "a[ab]{100}c", &mixed},
      {"a[ab]{1000}c", "a[ab]{1000}c", &mixed},
  };
  for (const Shape& shape : shapes) {
    std::string error;
    const auto condition =
        emu::Condition::compile("{t : {$regex : '" + shape.pattern + "'}}", &error);
    if (!condition) {
      std::printf("%-22s refused: %s\n", shape.name.c_str(), error.c_str());
      continue;
    }
    const int program = condition->clauses()[0].predicates[0].regex->ProgramSize();
    const nlohmann::json data = {{"t", *shape.text}};
    const double ms = medianMs(3, [&] {
      if (condition->matches(data)) std::printf("unexpected match\n");
    });
    const double perByte = ms * 1e6 / static_cast<double>(shape.text->size());
    const int charged = 1 + program * 4;
    std::printf("%-22s %8d %11.3f %10.2f %9d %15.3f\n", shape.name.c_str(), program, ms, perByte,
                charged, perByte / charged);
  }
}

void overHttp() {
  emu::Options options;
  options.port = 0;
  options.apiKeys = {"bench-key"};
  emu::Emulator emulator(options);
  emulator.start();
  const emu::App& app = emulator.apps().front();
  emulator.content().insert(app.site, "/lumivoldcontents/big", UC_CONTENT_TYPE_NAME,
                            {{"t", value300k()}}, app.site, false, emu::nowMs());
  httplib::Client client("127.0.0.1", emulator.port());
  client.set_keep_alive(true);
  const double health = medianMs(11, [&] { client.Get("/health"); });
  std::printf("\nhttp: searchText \"a\" x N + \"b\" against one object of 300 KB of \"a\"\n");
  // 999 characters: the longest text the SQL narrowing once took whole (a LIKE costs its
  // pattern's length per byte read).
  for (int n : {999, 16000}) {
    const std::string target =
        emu::endpointPath(palvora::protocol::UC_SEARCH_CONTENT_URL) +
        "?st=bench-key&searchText=" + std::string(static_cast<std::size_t>(n), 'a') + "b";
    int status = 0;
    const double search = medianMs(11, [&] {
      auto reply = client.Post(target);
      status = reply ? reply->status : 0;
    });
    std::printf("  N = %5d: search %.3f ms (status %d), GET /health %.3f ms, ratio %.1f\n", n,
                search, status, health, search / health);
  }
  emulator.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  textSearch(full);
  regexSearch();
  overHttp();
  return 0;
}
