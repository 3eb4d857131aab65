/*
 * Adds an atomic offset to the system time; advance() ignores steps of zero or less.
 */
#include "base/Clock.h"

#include "base/Util.h"

namespace palvora::emulator {

std::int64_t SystemClock::nowMs() const {
  return ::palvora::emulator::nowMs() + offsetMs_.load(std::memory_order_relaxed);
}

void SystemClock::advance(std::int64_t ms) {
  if (ms > 0) offsetMs_.fetch_add(ms, std::memory_order_relaxed);
}

}  // namespace palvora::emulator
