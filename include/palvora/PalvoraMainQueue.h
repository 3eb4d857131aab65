/// @file
/// The built-in main-thread queue: background operations post their deliveries here and the
/// application drains it from its main loop. Deliveries run one at a time, in posting order,
/// on the thread that drains. (An application with its own event loop can install an
/// executor instead: palvora::platform::setMainExecutor.)
///
/// Threads: post and pendingCount may run on any thread. Drain from the application's main thread;
/// should two threads drain at once, deliveries still run one at a time, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// The built-in main-thread queue of deliveries (all static).
///
/// Background forms (`...InBackgroundWithBlock`, `...InBackgroundWithTarget`) run their operation
/// on the SDK's workers and deliver the outcome here; the application's main thread drains it.
/// \code
/// bool done = false;
/// book->createInBackgroundWithBlock(
///     [&](std::shared_ptr<PalvoraContent> created, std::optional<PalvoraError> error) {
///       done = true;  // runs on the thread that drains the queue
///     });
/// while (!done) PalvoraMainQueue::runFor(std::chrono::milliseconds(16));  // or runPending()
///                                                                      // once per frame
/// \endcode
/// An application with its own event loop installs it instead: palvora::platform::setMainExecutor.
class PalvoraMainQueue {
 public:
  /// Runs the deliveries pending now; returns how many ran.
  static std::size_t runPending();
  /// Waits up to `limit` for deliveries, running each as it comes; returns how many ran.
  static std::size_t runFor(std::chrono::milliseconds limit);
  /// Runs deliveries until `done()` is true or `limit` passes; true when done() became true.
  static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  /// Deliveries waiting to run.
  static std::size_t pendingCount();
  /// Drops what is pending and runs nothing more (done automatically at process exit).
  static void shutdown();

  /// Adds a delivery (used by the library through the platform layer).
  static void post(std::function<void()> task);
};

PALVORA_API_END
