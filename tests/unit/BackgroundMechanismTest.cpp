// The worker pool, the main-thread queue and the generic background runner.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/Background.h"
#include "core/Request.h"
#include "palvora/PalvoraMainQueue.h"
#include "palvora/PalvoraPlatform.h"
#include "platform/MainQueueWatch.h"
#include "platform/PlatformDefaults.h"
#include "support/TestEnvironment.h"

namespace {

using namespace std::chrono_literals;
using palvora::detail::ErrorSlot;
using palvora::detail::runInBackground;

// Lets a test hold workers until it releases them.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep on. The gate stays open: a later wait() returns at once.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a gate opened before the wait began as well as spurious wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class BackgroundTest : public ::testing::Test {
 protected:
  // Deliveries left in the process-wide queue by an earlier test would upset the counts taken from
  // runPending() and pendingCount().
  void SetUp() override { PalvoraMainQueue::runPending(); }
  void TearDown() override {
    // The executors installed here capture locals of the test body, which are gone by now, so the
    // executor is removed before the queue is drained.
    palvora::platform::setMainExecutor(nullptr);
    PalvoraMainQueue::runPending();
  }
};

TEST_F(BackgroundTest, DeliversOnTheDrainingThreadAfterTheCallReturned) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::thread::id workerThread, deliveryThread;
  bool deliveredAfterReturn = false;
  // A plain int is enough: the delivery runs on the thread that drains, which is this one. The
  // flag that the delivery compares with the call's return is atomic all the same.
  int delivered = 0;
  Gate gate;
  runInBackground<int>(
      [&](ErrorSlot* error) {
        workerThread = std::this_thread::get_id();
        // The work is held until the call below has returned. If runInBackground ran the work on
        // the caller's thread, the test would stop here for good, since the gate is opened by that
        // same thread.
        gate.wait();
        *error = PalvoraError::createIOError();
        return 42;
      },
      [&](int value, ErrorSlot error) {
        deliveryThread = std::this_thread::get_id();
        deliveredAfterReturn = returned.load();
        EXPECT_EQ(value, 42);
        EXPECT_EQ(error, PalvoraError::createIOError());
        ++delivered;
      });
  // Set before the gate opens, so the delivery, which can only follow the work, must find it true.
  returned = true;
  gate.open();
  // Draining happens inside runUntil(), on this thread; the 10 s limit turns a lost delivery into
  // a failure instead of a hang.
  ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return delivered == 1; }, 10s));
  EXPECT_NE(workerThread, caller);
  EXPECT_EQ(deliveryThread, caller);
  EXPECT_TRUE(deliveredAfterReturn);
}

TEST_F(BackgroundTest, NothingRunsUntilTheQueueIsDrained) {
  // The workers count in an atomic; the deliveries use a plain int because nothing but this thread
  // drains the queue.
  std::atomic<int> finished{0};
  int delivered = 0;
  for (int i = 0; i < 5; ++i) {
    runInBackground<int>([&](ErrorSlot*) { return ++finished; },
                         [&](int, ErrorSlot) { ++delivered; });
  }
  while (finished < 5) std::this_thread::sleep_for(1ms);
  while (PalvoraMainQueue::pendingCount() < 5) std::this_thread::sleep_for(1ms);
  // finished can reach 5 before the last worker has posted its delivery. The wait on
  // pendingCount() is what makes five queued deliveries certain here.
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(PalvoraMainQueue::runPending(), 5u);
  EXPECT_EQ(delivered, 5);
}

TEST_F(BackgroundTest, DeliveriesRunInPostingOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  // overlapped and order have no lock of their own although two threads drain: they rely on the
  // one-at-a-time rule that this test checks.
  bool overlapped = false;
  for (int i = 0; i < 50; ++i) {
    PalvoraMainQueue::post([&, i] {
      // The counter passes 1 only if a second delivery starts between another's increment and its
      // decrement.
      if (++running > 1) overlapped = true;
      order.push_back(i);
      // The pause widens the window in which an overlap would show, and gives the other thread
      // time to try to take the next task.
      std::this_thread::sleep_for(100us);
      --running;
    });
  }
  // Two threads drain at once: still one delivery at a time, in order.
  std::thread other([] { PalvoraMainQueue::runFor(200ms); });
  // The 50 pauses add up to about 5 ms, so 200 ms leaves ample room for the whole queue to empty.
  PalvoraMainQueue::runFor(200ms);
  other.join();
  // Fatal on a mismatch, because the loop below indexes order up to 49.
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST_F(BackgroundTest, PoolKeepsWorkFlowingWhileWorkersBlock) {
  // Every item waits until all have started: a pool that does not grow would never finish.
  auto pool = palvora::platform::makeElasticWorkerPool(64, 1s);
  // Below the bound of 64, so the pool is allowed a worker for each item.
  constexpr int kItems = 40;
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0, done = 0;
  for (int i = 0; i < kItems; ++i) {
    pool->submit([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the next item count itself in. The time limit frees
      // the workers of a pool that does not grow, so the failure shows as an assertion and not as
      // a hang.
      cv.wait_for(lock, 10s, [&] { return started == kItems; });
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  // done is counted under the same mutex, so reaching 40 means that each item got past its wait.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == kItems; }));
}

TEST_F(BackgroundTest, PoolNeverRunsMoreThanItsBound) {
  auto pool = palvora::platform::makeElasticWorkerPool(3, 1s);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    pool->submit([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another worker has stored more. A failed exchange reloads seen:
      // with peak 1 and workers holding 2 and 3, if 3 is stored first, the exchange for 2 fails,
      // seen becomes 3 and the loop ends with peak still 3.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Keeps each item running long enough for the others to overlap it; instant items might
      // never bring three workers together.
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
    });
  }
  while (done < 12) std::this_thread::sleep_for(1ms);
  // Equality checks both sides: the bound is not passed, and the pool does use all three workers.
  EXPECT_EQ(peak.load(), 3);
}

TEST_F(BackgroundTest, InstalledExecutorReceivesDeliveries) {
  std::mutex mutex;
  std::vector<palvora::platform::Task> loop;
  palvora::platform::setMainExecutor([&](palvora::platform::Task task) {
    // The background call posts its delivery here while this thread is polling loop, hence the
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    loop.push_back(std::move(task));
  });
  int delivered = 0;
  runInBackground<int>([](ErrorSlot*) { return 1; }, [&](int, ErrorSlot) { ++delivered; });
  // Polls for about a second and releases the mutex before each sleep, so that the executor can
  // add the task.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!loop.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(loop.size(), 1u);
  // The task went to the executor instead of the library's queue, and it has not run: running it
  // is left to the application's loop.
  EXPECT_EQ(PalvoraMainQueue::pendingCount(), 0u);
  EXPECT_EQ(delivered, 0);
  // Runs with the mutex held, which works because this delivery only counts. One that posted
  // another task would block on the mutex inside the executor.
  loop.front()();
  EXPECT_EQ(delivered, 1);
}

TEST_F(BackgroundTest, FireAndForgetPostsNothingAndReleasesItsInputs) {
  auto held = std::make_shared<int>(7);
  // The weak pointer watches the value without keeping it alive. Once held has moved into the
  // work, the closure is the sole owner, so expiry shows that the closure itself was destroyed.
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  runInBackground<int>(
      [held = std::move(held), &ran](ErrorSlot*) {
        ran = true;
        return *held;
      },
      nullptr);
  while (!ran) std::this_thread::sleep_for(1ms);
  // ran is set while the work is still running and the closure is destroyed some time after that,
  // so its release gets a wait of its own.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(PalvoraMainQueue::pendingCount(), 0u);
}

// A transport that reports an upload in three steps, then answers.
class SteppedUpload : public palvora::platform::HttpTransport {
 public:
  palvora::platform::HttpReply perform(const palvora::platform::HttpRequest& request) override {
    for (std::uint64_t sent = 1; sent <= 3; ++sent) {
      // The callback may be empty, so it is tested first. The three calls are made in turn on the
      // thread that performs the request, before the reply exists.
      if (request.uploadProgress) request.uploadProgress(sent, 3);
    }
    palvora::platform::HttpReply reply;
    reply.status = 200;
    return reply;
  }
};

// Progress reports reach the main thread in order and before the delivery; those posted while
// an earlier one still waits are merged into it, so the latest is never lost.
TEST_F(BackgroundTest, UploadProgressArrivesInOrderBeforeTheDeliveryAndIsMergedWhileWaiting) {
  // The transport is shared by the whole process; the default one is put back at the end of the
  // test.
  palvora::platform::setTransport(std::make_shared<SteppedUpload>());
  using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    bool runAtOnce;  // the executor runs each task as it is posted
    Reports expected;
  };
  // The stepped transport reports 1, 2 and 3 of 3. Run at once, each task has taken its report
  // before the next is made, so all three arrive. Left in the loop, the first task is still
  // waiting when 2 and 3 come, and when it runs it hands over just the latest, {3, 3}.
  const Case cases[] = {{"each posted task runs at once", true, {{1, 3}, {2, 3}, {3, 3}}},
                        {"tasks wait in the loop", false, {{3, 3}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<palvora::platform::Task> loop;
    palvora::platform::setMainExecutor([&](palvora::platform::Task task) {
      // In this case the progress callback and the delivery run on the thread that posts them, not
      // on the test's thread.
      if (c.runAtOnce) return task();
      std::lock_guard<std::mutex> lock(mutex);
      loop.push_back(std::move(task));
    });
    Reports reports;
    // Atomic because the test may poll it while a worker delivers. reports is a plain vector, read
    // only after this flag has been seen true.
    std::atomic<bool> delivered{false};
    std::size_t reportsAtDelivery = 0;
    PalvoraRequestOptions options;
    options.uploadProgress = [&](std::uint64_t sent, std::uint64_t total) {
      reports.emplace_back(sent, total);
    };
    runInBackground<int>(
        [](const palvora::detail::Call& call, ErrorSlot*) {
          palvora::detail::Request upload =
              palvora::detail::requestTo(call, "POST", "http://127.0.0.1:9/upload");
          upload.file = palvora::detail::photoPart({1, 2, 3});
          palvora::detail::perform(std::move(upload));
          // A second request under the same options but without a file; anything it reported would
          // appear as extra entries in reports.
          palvora::detail::perform(
              palvora::detail::requestTo(call, "POST", "http://127.0.0.1:9/x"));
          return 0;
        },
        [&](int, ErrorSlot) {
          // The count is taken at the moment of delivery, so a report that arrived later would
          // make it differ from the expected size.
          reportsAtDelivery = reports.size();
          delivered = true;
        },
        &options);
    if (!c.runAtOnce) {
      for (int i = 0; i < 5000; ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Two tasks are due: the merged progress report and the delivery. Running the loop
          // before both are in could take the progress task too early.
          if (loop.size() == 2) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(loop.size(), 2u) << "one progress task and the delivery";
      // Runs them in the order they were posted, as an application's loop would.
      for (auto& task : loop) task();
    }
    // Matters when tasks run at once, since the delivery then happens on a worker; otherwise
    // delivered is already true.
    for (int i = 0; i < 5000 && !delivered; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(reports, c.expected) << "a request without a file reports nothing";
    EXPECT_EQ(reportsAtDelivery, c.expected.size());
    // The executor refers to the mutex and loop of this round, so it must go before they leave
    // scope.
    palvora::platform::setMainExecutor(nullptr);
  }
  palvora::platform::setTransport(palvora::platform::detail::makeDefaultTransport());
}

// A transfer that lasts until its request is cancelled (at most 20 s).
class UntilCancelled : public palvora::platform::HttpTransport {
 public:
  palvora::platform::HttpReply perform(const palvora::platform::HttpRequest& request) override {
    // Polls the cancellation state once a millisecond. It is used without a null test, so this
    // transport needs requests that carry one.
    for (int i = 0; i < 20000 && !request.cancellation->cancelled(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    palvora::platform::HttpReply reply;
    reply.failure = palvora::platform::TransportFailure::Cancelled;
    return reply;
  }
};

// cancel() from a third thread while the worker is in the transfer: the transfer ends, the
// delivery is the cancellation, once; a later cancel() does nothing.
TEST_F(BackgroundTest, ACancelFromAnotherThreadStopsTheTransferAndDeliversOnce) {
  palvora::platform::setTransport(std::make_shared<UntilCancelled>());
  const PalvoraRequestOptions options;
  std::atomic<bool> sending{false};
  int delivered = 0;
  // Starts at a value that neither outcome produces: 0 means that a cancelled delivery arrived, 7
  // that the work's own result got through.
  int value = -1;
  ErrorSlot got;
  PalvoraRequestHandle handle = runInBackground<int>(
      [&](const palvora::detail::Call& call, ErrorSlot* error) {
        // Set just before the transfer begins, so the cancel below is not sent while the work is
        // still waiting for a worker.
        sending = true;
        *error = palvora::detail::failureOf(palvora::detail::perform(
            palvora::detail::requestTo(call, "GET", "http://127.0.0.1:9/x")));
        return 7;
      },
      [&](int v, ErrorSlot e) {
        ++delivered;
        value = v;
        got = std::move(e);
      },
      &options);
  for (int i = 0; i < 5000 && !sending; ++i) std::this_thread::sleep_for(1ms);
  // The handle is copied into the thread, and join() makes sure cancel() has returned before the
  // queue is drained.
  std::thread([handle] { handle.cancel(); }).join();
  ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return delivered > 0; }, 10s));
  handle.cancel();
  // runUntil() stops at the first delivery. This drain would bring out a second one, whether from
  // the work's own end or from the repeated cancel().
  PalvoraMainQueue::runPending();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(value, 0) << "the empty value";
  EXPECT_TRUE(PalvoraRequestHandle::isCancellation(got));
  palvora::platform::setTransport(palvora::platform::detail::makeDefaultTransport());
}

// The warning for deliveries that wait while nothing drains the main queue.
class UndrainedWarningTest : public BackgroundTest {
 protected:
  void TearDown() override {
    // The delay is shared by the process, so it is reset even when a test stops at a failed
    // ASSERT.
    palvora::detail::setUndrainedDeliveryWarningAfter(
        palvora::detail::kUndrainedDeliveryWarningAfter);
    BackgroundTest::TearDown();
  }
  static bool saysHowToDrain(const std::string& line) {
    return line.find("PalvoraMainQueue::runPending()") != std::string::npos &&
           line.find("setMainExecutor") != std::string::npos;
  }
};

TEST_F(UndrainedWarningTest, OneWarningSaysHowToDrainWhenNothingDrains) {
  palvora::detail::setUndrainedDeliveryWarningAfter(20ms);
  // Capturing starts before the first post, so that the warning cannot be logged unseen.
  palvora::testing::LogCapture log;
  int delivered = 0;
  PalvoraMainQueue::post([&] { ++delivered; });
  // The wait sleeps and does not use runUntil(), which would itself be the draining whose absence
  // is under test.
  for (int i = 0; i < 10000 && log.lines().empty(); ++i) std::this_thread::sleep_for(1ms);
  // More undrained deliveries later add no second warning.
  PalvoraMainQueue::post([&] { ++delivered; });
  // Five times the 20 ms delay, enough for a second warning to appear if there were one.
  std::this_thread::sleep_for(100ms);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(saysHowToDrain(lines[0])) << lines[0];
  EXPECT_EQ(delivered, 0);
  // The warning drops nothing: both deliveries are still queued and run now.
  EXPECT_EQ(PalvoraMainQueue::runPending(), 2u);
}

TEST_F(UndrainedWarningTest, NoWarningWhileTheApplicationDrains) {
  // Half of the 600 ms that the slow delivery takes, so the delivery queued behind it is overdue
  // by waiting time alone.
  palvora::detail::setUndrainedDeliveryWarningAfter(300ms);
  palvora::testing::LogCapture log;
  int delivered = 0;
  // A slow delivery holds up the one it posts: the queue is being drained all along.
  PalvoraMainQueue::post([&] {
    // Posted before the sleep, so it waits for the whole 600 ms.
    PalvoraMainQueue::post([&] { ++delivered; });
    std::this_thread::sleep_for(600ms);
    ++delivered;
  });
  ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return delivered == 2; }, 10s));
  // Longer than the 300 ms delay, so a late check still has time to log before the lines are read.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(log.lines().empty());
}

// Death tests re-run the binary ("threadsafe"): a plain fork would copy the locks that the
// pool's threads hold in this process.
class BackgroundShutdown : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One delivery is queued when shutdown() comes and one is posted after it; runFor() gives both a
// chance to run. The child passes the result out as its exit code: 0 needs both no delivery and an
// empty queue.
TEST_F(BackgroundShutdown, NothingIsDeliveredAfterShutdown) {
  EXPECT_EXIT(
      {
        int delivered = 0;
        PalvoraMainQueue::post([&] { ++delivered; });
        PalvoraMainQueue::shutdown();
        PalvoraMainQueue::post([&] { ++delivered; });
        PalvoraMainQueue::runFor(std::chrono::milliseconds(20));
        std::exit(delivered == 0 && PalvoraMainQueue::pendingCount() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The child exits while its eight items are still sleeping or queued. A delivery made during the
// exit would abort the child, which then ends by a signal and not with code 0.
TEST_F(BackgroundShutdown, ExitWithWorkInFlightIsClean) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 8; ++i) {
          runInBackground<int>(
              [](ErrorSlot*) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return 1;
              },
              [](int, ErrorSlot) { std::abort(); });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
