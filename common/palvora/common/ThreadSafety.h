// Lock rules the compiler checks: clang's thread-safety attributes, a mutex and a recursive
// mutex that carry them, the scoped locks that take them, and a condition variable that waits
// on the annotated lock. A clang build with -Wthread-safety then reports any read or write of a
// GUARDED_BY member without its mutex, any call of a REQUIRES function without the lock and
// any lock left held. Under other compilers the attributes expand to nothing.
//
// The library and the emulator both include this header (the palvora_common target), so it
// stays header-only and depends on the standard library alone.
//
// Two limits of the analysis shape how these are used:
// - A lambda body is checked as a function of its own: a lambda that touches guarded members
//   under a lock its caller holds says so with REQUIRES(mutex) after its parameter list.
// - Reentrance is not modelled. RecursiveMutex is a capability like any other; a function
//   that already holds it (or REQUIRES it) never takes it again in its own body, while the
//   functions it calls may.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PALVORA_TSA(x) __attribute__((x))
#else
#define PALVORA_TSA(x)
#endif

// A type that is a lock (a mutex).
#define CAPABILITY(name) PALVORA_TSA(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY PALVORA_TSA(scoped_lockable)
// A member read or written only while `mutex` is held.
#define GUARDED_BY(mutex) PALVORA_TSA(guarded_by(mutex))
// A pointer whose target is read or written only while `mutex` is held.
#define PT_GUARDED_BY(mutex) PALVORA_TSA(pt_guarded_by(mutex))
// A function called only while the caller holds the locks named.
#define REQUIRES(...) PALVORA_TSA(requires_capability(__VA_ARGS__))
// A function that takes the locks named (or, on a lock type's member, this lock).
#define ACQUIRE(...) PALVORA_TSA(acquire_capability(__VA_ARGS__))
// A function that releases the locks named (or this lock).
#define RELEASE(...) PALVORA_TSA(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) PALVORA_TSA(try_acquire_capability(__VA_ARGS__))
// A function called only while the caller does not hold the locks named (it takes them).
#define EXCLUDES(...) PALVORA_TSA(locks_excluded(__VA_ARGS__))
// A function that checks at run time that the lock is held; the analysis then assumes it.
#define ASSERT_CAPABILITY(x) PALVORA_TSA(assert_capability(x))
// A function that returns a reference to the lock named.
#define RETURN_CAPABILITY(x) PALVORA_TSA(lock_returned(x))
// Lock order: this lock is taken after (or before) the ones named.
#define ACQUIRED_AFTER(...) PALVORA_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PALVORA_TSA(acquired_before(__VA_ARGS__))
// A function the analysis does not check (locks taken and released across C callbacks).
#define NO_THREAD_SAFETY_ANALYSIS PALVORA_TSA(no_thread_safety_analysis)

namespace palvora::detail {

class UniqueLock;

// std::mutex with the capability attribute (libstdc++'s own carries none).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// std::recursive_mutex with the capability attribute (see the note on reentrance above).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a Mutex or a RecursiveMutex for its scope, as std::lock_guard does.
template <typename M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ScopedLock() RELEASE() { mutex_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& mutex_;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// Holds a Mutex from construction, can let it go and take it again inside its scope, and is
// what CondVar waits on (as std::unique_lock is for std::condition_variable).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a UniqueLock. The lock is held on entry and on return of every
// wait, so the analysis treats a wait as a call that keeps it; a predicate that reads guarded
// members says REQUIRES(mutex).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(UniqueLock& lock) { condition_.wait(lock.lock_); }
  template <typename Predicate>
  void wait(UniqueLock& lock, Predicate ready) {
    condition_.wait(lock.lock_, ready);
  }
  template <typename Clock, typename Duration>
  std::cv_status waitUntil(UniqueLock& lock,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition_.wait_until(lock.lock_, deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) {
    return condition_.wait_until(lock.lock_, deadline, ready);
  }
  template <typename Rep, typename Period>
  std::cv_status waitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return condition_.wait_for(lock.lock_, timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) {
    return condition_.wait_for(lock.lock_, timeout, ready);
  }
  void notifyOne() noexcept { condition_.notify_one(); }
  void notifyAll() noexcept { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace palvora::detail
