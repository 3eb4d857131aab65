// The emulator's time: every expiry and every date the emulator writes (sessions, sign-in
// throttling, action tokens, uploads, device registrations, push sends, content dates) reads
// one Clock, so tests move time forward instead of sleeping.
//
// SystemClock is the system's clock plus what advance() added (POST /admin/clock moves it for
// tests outside the process); TestClock stands still until a test sets or advances it. Both
// are safe to read and advance from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace palvora::emulator {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual std::int64_t nowMs() const = 0;
  // Moves the clock forward by `ms` (not negative): what would expire in that time expires.
  virtual void advance(std::int64_t ms) = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() const override;
  void advance(std::int64_t ms) override;
  // How far advance() has moved this clock ahead of the system's.
  std::int64_t offsetMs() const { return offsetMs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> offsetMs_{0};
};

class TestClock final : public Clock {
 public:
  explicit TestClock(std::int64_t startMs = 1767225600000)  // 2026-01-01T00:00:00Z
      : nowMs_(startMs) {}
  std::int64_t nowMs() const override { return nowMs_.load(std::memory_order_relaxed); }
  void advance(std::int64_t ms) override {
    if (ms > 0) nowMs_.fetch_add(ms, std::memory_order_relaxed);
  }
  void set(std::int64_t ms) { nowMs_.store(ms, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> nowMs_;
};

}  // namespace palvora::emulator
