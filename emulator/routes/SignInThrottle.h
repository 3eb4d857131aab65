// Sign-in throttling per address (known or not, so that a refusal tells nothing), by the
// emulator's clock. Every attempt counts when it is admitted, before its password is checked:
// the kFreeAttempts-th attempt without a success in between starts a wait, so that however
// many guesses arrive at once, at most kFreeAttempts of them are checked. Each attempt after
// a wait doubles it, from kFirstWaitMs up to kLongestWaitMs; a success clears the address.
// Kept in memory, at most kMaxTracked addresses (the least recently tried goes first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/Clock.h"
#include "palvora/common/ThreadSafety.h"

namespace palvora::emulator {

class SignInThrottle {
 public:
  static constexpr int kFreeAttempts = 5;
  static constexpr std::int64_t kFirstWaitMs = 5000;
  static constexpr std::int64_t kLongestWaitMs = 15LL * 60 * 1000;
  static constexpr std::size_t kMaxTracked = 100000;

  explicit SignInThrottle(const Clock& clock) : clock_(clock) {}

  // Admits one attempt for `key` and counts it (0), or refuses it: the milliseconds until
  // `key` may try again.
  std::int64_t admit(const std::string& key) EXCLUDES(mutex_);
  // The admitted attempt succeeded: the count of `key` starts again.
  void succeeded(const std::string& key) EXCLUDES(mutex_);

 private:
  struct Entry {
    int attempts = 0;
    std::int64_t notBeforeMs = 0;
    std::int64_t lastMs = 0;
  };

  const Clock& clock_;
  palvora::detail::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace palvora::emulator
