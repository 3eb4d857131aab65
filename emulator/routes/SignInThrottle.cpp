/*
 * Answers each sign-in attempt with zero or a wait, from one map entry per key that both methods
 * change under the mutex. A caller runs admit first and succeeded only after the attempt worked.
 */
#include "routes/SignInThrottle.h"

#include <algorithm>

namespace palvora::emulator {

std::int64_t SignInThrottle::admit(const std::string& key) {
  const std::int64_t now = clock_.nowMs();
  palvora::detail::MutexLock lock(mutex_);
  auto found = entries_.find(key);
  // A refused call returns before anything is changed, so retrying during a wait neither lengthens
  // it nor refreshes lastMs.
  if (found != entries_.end() && found->second.notBeforeMs > now) {
    return found->second.notBeforeMs - now;
  }
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxTracked) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.lastMs < b.second.lastMs;
      });
      entries_.erase(oldest);
    }
    found = entries_.emplace(key, Entry{}).first;
  }
  Entry& entry = found->second;
  entry.lastMs = now;
  // The fifth attempt is itself admitted; its 5000 ms wait holds back the sixth, which then sets
  // 10000. From the thirteenth, 5000 << 8 = 1280000 exceeds the 900000 cap. Limiting doublings to
  // 20 keeps the shift within 64 bits however high the count climbs.
  if (++entry.attempts >= kFreeAttempts) {
    int doublings = std::min(entry.attempts - kFreeAttempts, 20);
    entry.notBeforeMs = now + std::min(kLongestWaitMs, kFirstWaitMs << doublings);
  }
  return 0;
}

void SignInThrottle::succeeded(const std::string& key) {
  palvora::detail::MutexLock lock(mutex_);
  entries_.erase(key);
}

}  // namespace palvora::emulator
