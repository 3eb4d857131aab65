// Compiled by cmake/ThreadSafety.cmake in every clang build: as it is, it must compile without a
// warning; with PALVORA_BREACH=N each numbered breach of a lock rule must fail to compile. This
// keeps the check itself honest: attributes that expand to nothing, or a flag that went
// missing, would let a breach through.
#include "palvora/common/ThreadSafety.h"

#include <deque>

namespace {

using namespace palvora::detail;

class Queue {
 public:
  void push(int value) {
    {
      MutexLock lock(mutex_);
      items_.push_back(value);
      countLocked();
    }
    ready_.notifyOne();
  }

  int take() {
    UniqueLock lock(mutex_);
    ready_.wait(lock, [this]() REQUIRES(mutex_) { return !items_.empty(); });
    int value = items_.front();
    items_.pop_front();
    lock.unlock();
    ++value;
    lock.lock();
    return value + static_cast<int>(items_.size());
  }

  int breach() {
#if PALVORA_BREACH == 1  // a guarded member read without its mutex
    return static_cast<int>(items_.size());
#elif PALVORA_BREACH == 2  // a function that needs the lock called without it
    return countLocked();
#elif PALVORA_BREACH == 3  // a guarded member read after the lock was let go
    UniqueLock lock(mutex_);
    lock.unlock();
    return static_cast<int>(items_.size());
#elif PALVORA_BREACH == 4  // a wait predicate that does not say it runs under the lock
    UniqueLock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    return 0;
#elif PALVORA_BREACH == 5  // a lock still held when the function returns
    mutex_.lock();
    return 0;
#else
    return 0;
#endif
  }

 private:
  int countLocked() REQUIRES(mutex_) { return static_cast<int>(items_.size()); }

  Mutex mutex_;
  CondVar ready_;
  std::deque<int> items_ GUARDED_BY(mutex_);
};

// The emulator's shape: a module's members guarded by another object's recursive mutex.
class Owner {
 public:
  RecursiveMutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  RecursiveMutex mutex_;
};

class Module {
 public:
  explicit Module(Owner& owner) : owner_(owner) {}
  int read() {
    RecursiveMutexLock lock(owner_.mutex());
    return value_;
  }
  int breach() {
#if PALVORA_BREACH == 6  // a member guarded by the other object's mutex read without it
    return value_;
#else
    return 0;
#endif
  }

 private:
  Owner& owner_;
  int value_ GUARDED_BY(owner_.mutex()) = 0;
};

}  // namespace

int palvoraLockRulesProbe() {
  Queue queue;
  queue.push(1);
  Owner owner;
  Module module(owner);
  return queue.take() + queue.breach() + module.read() + module.breach();
}
