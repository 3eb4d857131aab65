// The built-in main-thread queue and the routing of deliveries to the installed executor.
#include <cstdlib>
#include <deque>
#include <optional>

#include "palvora/common/ThreadSafety.h"
#include "palvora/PalvoraMainQueue.h"
#include "palvora/PalvoraPlatform.h"
#include "platform/MainQueueWatch.h"

namespace {

using palvora::detail::CondVar;
using palvora::detail::Mutex;
using palvora::detail::MutexLock;
using palvora::detail::RecursiveMutex;
using palvora::detail::RecursiveMutexLock;
using palvora::detail::UniqueLock;
using Clock = std::chrono::steady_clock;

constexpr const char* kUndrainedWarning =
    "a background delivery has waited on the main queue and nothing drains it: call "
    "PalvoraMainQueue::runPending() from the application's loop (runFor or runUntil in a "
    "command-line program), or install the application's executor with "
    "palvora::platform::setMainExecutor";

struct QueueState {
  Mutex mutex;
  CondVar posted;
  std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
  // Held while a delivery runs, so that two draining threads never run two at once. Taken
  // before `mutex`, never while holding it.
  RecursiveMutex running;

  // The watch for deliveries nobody drains. `undrainedSince` is the first post after the
  // last drain; the watcher warns once per process when a delivery has waited `warnAfter`
  // with no drain and none running.
  std::optional<Clock::time_point> undrainedSince GUARDED_BY(mutex);
  std::size_t delivering GUARDED_BY(mutex) = 0;
  bool watching GUARDED_BY(mutex) = false;
  bool warned GUARDED_BY(mutex) = false;
  std::chrono::milliseconds warnAfter GUARDED_BY(mutex) =
      palvora::detail::kUndrainedDeliveryWarningAfter;
};

void closeAtExit();

QueueState& queue() {
  static QueueState* q = [] {
    auto* made = new QueueState();  // never destroyed: deliveries may be posted during exit
    std::atexit(closeAtExit);
    return made;
  }();
  return *q;
}

// At process exit the application's objects are going away: nothing more is delivered.
void closeAtExit() { PalvoraMainQueue::shutdown(); }

// Drain activity restarts the wait of what is still pending.
void touch(QueueState& q) REQUIRES(q.mutex) {
  q.undrainedSince = q.tasks.empty() ? std::nullopt : std::optional(Clock::now());
}

// Records that the application drains the queue now.
void noteDrain() {
  QueueState& q = queue();
  MutexLock lock(q.mutex);
  touch(q);
}

// Takes the next delivery, waiting until `deadline` when `wait` is set.
std::function<void()> take(bool wait, std::chrono::steady_clock::time_point deadline) {
  QueueState& q = queue();
  UniqueLock lock(q.mutex);
  if (wait) {
    q.posted.waitUntil(lock, deadline,
                       [&]() REQUIRES(q.mutex) { return !q.tasks.empty() || q.closed; });
  }
  if (q.closed || q.tasks.empty()) return nullptr;
  std::function<void()> task = std::move(q.tasks.front());
  q.tasks.pop_front();
  touch(q);
  return task;
}

bool runOne(bool wait, std::chrono::steady_clock::time_point deadline) {
  QueueState& q = queue();
  RecursiveMutexLock running(q.running);
  std::function<void()> task = take(wait, deadline);
  if (!task) return false;
  {
    MutexLock lock(q.mutex);
    ++q.delivering;
  }
  task();
  task = nullptr;
  MutexLock lock(q.mutex);
  --q.delivering;
  touch(q);
  return true;
}

// Runs on the watch pool while deliveries wait: ends when the queue empties or closes, or
// after the one warning.
void watchUndrained() {
  QueueState& q = queue();
  UniqueLock lock(q.mutex);
  while (!q.closed && !q.warned && !q.tasks.empty()) {
    Clock::time_point now = Clock::now();
    if (q.undrainedSince && q.delivering == 0 && now - *q.undrainedSince >= q.warnAfter) {
      q.warned = true;
      q.watching = false;
      lock.unlock();
      palvora::platform::log(palvora::platform::LogLevel::Warning, kUndrainedWarning);
      return;
    }
    Clock::time_point next =
        q.undrainedSince && q.delivering == 0 ? *q.undrainedSince + q.warnAfter : now + q.warnAfter;
    q.posted.waitUntil(lock, next);
  }
  q.watching = false;
}

// True when the caller is to start the watcher: none runs and the warning was not given.
bool claimWatch(QueueState& q) REQUIRES(q.mutex) {
  if (q.watching || q.warned) return false;
  q.watching = true;
  return true;
}

// Starts the watcher (outside the lock). It has a pool of its own: waiting on the
// application's pool could hold up the application's work.
void startWatch() {
  static auto* pool = new std::shared_ptr<palvora::platform::WorkerPool>(
      palvora::platform::makeElasticWorkerPool(1, std::chrono::seconds(1)));
  (*pool)->submit(watchUndrained);
}

struct ExecutorState {
  Mutex mutex;
  std::shared_ptr<const palvora::platform::MainExecutor> executor GUARDED_BY(mutex);
};

ExecutorState& executorState() {
  static ExecutorState* s = new ExecutorState();
  return *s;
}

}  // namespace

void PalvoraMainQueue::post(std::function<void()> task) {
  if (!task) return;
  QueueState& q = queue();
  bool watch = false;
  {
    MutexLock lock(q.mutex);
    if (q.closed) return;
    q.tasks.push_back(std::move(task));
    if (!q.undrainedSince) q.undrainedSince = Clock::now();
    watch = claimWatch(q);
  }
  if (watch) startWatch();
  q.posted.notifyAll();
}

std::size_t PalvoraMainQueue::runPending() {
  noteDrain();
  std::size_t pending = pendingCount();
  std::size_t ran = 0;
  // Only what was pending on entry: a delivery that posts another does not loop forever.
  while (ran < pending && runOne(false, {})) ++ran;
  return ran;
}

std::size_t PalvoraMainQueue::runFor(std::chrono::milliseconds limit) {
  noteDrain();
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t ran = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (runOne(true, deadline)) ++ran;
  }
  return ran;
}

bool PalvoraMainQueue::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
  noteDrain();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    runOne(true,
           std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  return true;
}

std::size_t PalvoraMainQueue::pendingCount() {
  QueueState& q = queue();
  MutexLock lock(q.mutex);
  return q.tasks.size();
}

void PalvoraMainQueue::shutdown() {
  QueueState& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(q.mutex);
    q.closed = true;
    dropped.swap(q.tasks);
  }
  q.posted.notifyAll();
  // `dropped` releases what the deliveries held, outside the lock.
}

namespace palvora::platform {

void postToMain(Task task) {
  std::shared_ptr<const MainExecutor> executor;
  {
    MutexLock lock(executorState().mutex);
    executor = executorState().executor;
  }
  if (executor) {
    (*executor)(std::move(task));
  } else {
    PalvoraMainQueue::post(std::move(task));
  }
}

void setMainExecutor(MainExecutor executor) {
  MutexLock lock(executorState().mutex);
  executorState().executor =
      executor ? std::make_shared<const MainExecutor>(std::move(executor)) : nullptr;
}

}  // namespace palvora::platform

namespace palvora::detail {

void setUndrainedDeliveryWarningAfter(std::chrono::milliseconds after) {
  QueueState& q = queue();
  {
    MutexLock lock(q.mutex);
    q.warnAfter = after;
    q.warned = false;
  }
  q.posted.notifyAll();
}

}  // namespace palvora::detail
