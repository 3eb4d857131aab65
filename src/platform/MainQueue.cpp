// The built-in main-thread queue and the routing of deliveries to the installed executor.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "palvora/PalvoraMainQueue.h"
#include "palvora/PalvoraPlatform.h"

namespace {

struct QueueState {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> tasks;
  bool closed = false;
  // Held while a delivery runs, so that two draining threads never run two at once.
  std::recursive_mutex running;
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

// Takes the next delivery, waiting until `deadline` when `wait` is set.
std::function<void()> take(bool wait, std::chrono::steady_clock::time_point deadline) {
  QueueState& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (wait) {
    q.posted.wait_until(lock, deadline, [&] { return !q.tasks.empty() || q.closed; });
  }
  if (q.closed || q.tasks.empty()) return nullptr;
  std::function<void()> task = std::move(q.tasks.front());
  q.tasks.pop_front();
  return task;
}

bool runOne(bool wait, std::chrono::steady_clock::time_point deadline) {
  QueueState& q = queue();
  std::lock_guard<std::recursive_mutex> running(q.running);
  std::function<void()> task = take(wait, deadline);
  if (!task) return false;
  task();
  return true;
}

struct ExecutorState {
  std::mutex mutex;
  std::shared_ptr<const palvora::platform::MainExecutor> executor;
};

ExecutorState& executorState() {
  static ExecutorState* s = new ExecutorState();
  return *s;
}

}  // namespace

void PalvoraMainQueue::post(std::function<void()> task) {
  if (!task) return;
  QueueState& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.closed) return;
    q.tasks.push_back(std::move(task));
  }
  q.posted.notify_all();
}

std::size_t PalvoraMainQueue::runPending() {
  std::size_t pending = pendingCount();
  std::size_t ran = 0;
  // Only what was pending on entry: a delivery that posts another does not loop forever.
  while (ran < pending && runOne(false, {})) ++ran;
  return ran;
}

std::size_t PalvoraMainQueue::runFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t ran = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (runOne(true, deadline)) ++ran;
  }
  return ran;
}

bool PalvoraMainQueue::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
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
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.tasks.size();
}

void PalvoraMainQueue::shutdown() {
  QueueState& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.closed = true;
    dropped.swap(q.tasks);
  }
  q.posted.notify_all();
  // `dropped` releases what the deliveries held, outside the lock.
}

namespace palvora::platform {

void postToMain(Task task) {
  std::shared_ptr<const MainExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(executorState().mutex);
    executor = executorState().executor;
  }
  if (executor) {
    (*executor)(std::move(task));
  } else {
    PalvoraMainQueue::post(std::move(task));
  }
}

void setMainExecutor(MainExecutor executor) {
  std::lock_guard<std::mutex> lock(executorState().mutex);
  executorState().executor =
      executor ? std::make_shared<const MainExecutor>(std::move(executor)) : nullptr;
}

}  // namespace palvora::platform
