// Two calls run one after the other in every iteration (which goes first alternates), each timed
// by the wall clock and by the calling thread's CPU clock. Both sides meet the same machine load
// at the same moment, so their ratio holds still on a busy machine where two separate benchmarks
// drift apart. The counters wallRatio and cpuRatio are the first side's sums over the second's.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

namespace palvora::bench {

inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// `first` and `second` return false when their call failed; the run then stops with the
// failed side's message.
template <typename First, typename Second>
void runPaired(benchmark::State& state, First first, Second second, const char* firstFailed,
               const char* secondFailed) {
  double wall[2] = {0, 0};
  double cpu[2] = {0, 0};
  long long pair = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = static_cast<int>((pair + turn) % 2);
      const auto wallStart = std::chrono::steady_clock::now();
      const double cpuStart = threadCpuSeconds();
      const bool ok = side == 0 ? first() : second();
      cpu[side] += threadCpuSeconds() - cpuStart;
      wall[side] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
      if (!ok) {
        state.SkipWithError(side == 0 ? firstFailed : secondFailed);
        return;
      }
    }
    ++pair;
  }
  if (wall[1] > 0 && cpu[1] > 0) {
    state.counters["wallRatio"] = wall[0] / wall[1];
    state.counters["cpuRatio"] = cpu[0] / cpu[1];
  }
}

}  // namespace palvora::bench
