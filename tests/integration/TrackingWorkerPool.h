// A worker pool for tests of the background forms: it runs each work item on an elastic pool
// (or holds it until released) and counts the items submitted and ended, so that a test can wait
// until every operation it started has finished. A background operation posts its delivery from
// inside its work item, so once the pool is idle every delivery that will ever come is already
// queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "palvora/PalvoraPlatform.h"

namespace palvora::testing {

class TrackingWorkerPool : public palvora::platform::WorkerPool,
                           public std::enable_shared_from_this<TrackingWorkerPool> {
 public:
  void submit(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++submitted_;
      if (holding_) {
        held_.push_back(std::move(work));
        return;
      }
    }
    run(std::move(work));
  }

  // Keeps the items submitted from now on until release(), so that a test can act on an
  // operation before it starts.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& work : held) run(std::move(work));
  }

 private:
  void run(std::function<void()> work) {
    inner_->submit([self = shared_from_this(), work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what the item held is released before it counts as ended
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->ended_;
      self->changed_.notify_all();
    });
  }

 public:
  std::size_t submitted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }

  // Waits until every submitted item has ended; false when `limit` passed first (a guard
  // against a hang, not a measure of speed).
  bool awaitIdle(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_ == submitted_; });
  }

 private:
  std::shared_ptr<palvora::platform::WorkerPool> inner_ =
      palvora::platform::makeElasticWorkerPool(64, std::chrono::seconds(1));
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t submitted_ = 0;
  std::size_t ended_ = 0;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace palvora::testing
