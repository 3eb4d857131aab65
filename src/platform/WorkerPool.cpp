// The default worker pool. Background forms run blocking network calls, so a fixed pool
// would stall when every worker waits on the network: this one starts a thread whenever work
// arrives and none is idle, up to a bound (by default high enough that a thousand concurrent
// operations each get a thread), and lets threads end after an idle spell. When no thread can
// be started the work waits for a running worker, or, with none running, runs on the
// submitting thread, so it is never lost.
#include <deque>
#include <system_error>
#include <thread>

#include "palvora/common/ThreadSafety.h"
#include "palvora/PalvoraPlatform.h"

namespace palvora::platform {

namespace {

class ElasticWorkerPool : public WorkerPool,
                          public std::enable_shared_from_this<ElasticWorkerPool> {
 public:
  ElasticWorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
      : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

  void submit(std::function<void()> work) override {
    if (!work) return;
    bool start = false;
    {
      palvora::detail::MutexLock lock(mutex_);
      queue_.push_back(std::move(work));
      if (idle_ < queue_.size() && threads_ < maxThreads_) {
        ++threads_;
        start = true;
      }
    }
    if (start) {
      // Workers hold the pool, so it lives while any of them runs; they are detached so
      // that process exit never waits on a blocked network call.
      try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
        return;
      } catch (const std::system_error&) {
        if (!startFailed()) return;
        runQueuedHere();
        return;
      }
    }
    ready_.notifyOne();
  }

 private:
  void run() {
    palvora::detail::UniqueLock lock(mutex_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = ready_.waitFor(lock, idleTimeout_,
                                   [this]() REQUIRES(mutex_) { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // release what the item held before taking the next one
      lock.lock();
    }
  }

  // A thread could not be started: true when no worker runs, so nothing would take the work.
  bool startFailed() {
    palvora::detail::MutexLock lock(mutex_);
    --threads_;
    return threads_ == 0;
  }

  // Runs what is queued on the calling thread, as a worker would.
  void runQueuedHere() {
    palvora::detail::UniqueLock lock(mutex_);
    while (!queue_.empty() && threads_ == 0) {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  palvora::detail::Mutex mutex_;
  palvora::detail::CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::shared_ptr<WorkerPool> makeElasticWorkerPool(std::size_t maxThreads,
                                                  std::chrono::milliseconds idleTimeout) {
  return std::make_shared<ElasticWorkerPool>(maxThreads, idleTimeout);
}

}  // namespace palvora::platform
