// Runs a blocking operation on the worker pool and hands its outcome to the main thread.
//
// `operation(errorSlot)` runs on a worker with a fresh error slot and returns the value to
// deliver. `deliver(value, error)` then runs on the main thread (through the installed
// executor). With an empty `deliver` the form is fire-and-forget: nothing is posted. The
// callables own (by shared pointer) whatever they need, so subject, inputs and receiver live
// until the delivery has run and are released right after.
//
// The forms that take PalvoraRequestOptions also return a handle. Its state decides, once,
// whether the delivery or cancel() came first: a cancelled operation does not start (or stops
// at its next request, or its transfer stops where the transport allows) and delivers the empty
// value with the cancellation error instead of its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/Request.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"
#include "palvora/common/ThreadSafety.h"

// The library's side of a handle. Its members are inline and every callable made for it is
// made in palvora::detail (PalvoraRequestHandle.cpp), so nothing of it is exported.
struct PalvoraRequestHandle::State : std::enable_shared_from_this<PalvoraRequestHandle::State> {
  explicit State(PalvoraRequestOptions options) : options_(std::move(options)) {}

  // True for the call that cancelled the operation (it had neither delivered nor been
  // cancelled); the transfer in flight is told to stop.
  bool cancel() {
    int pending = kPending;
    if (!phase_.compare_exchange_strong(pending, kCancelled)) return false;
    token_->cancel();
    return true;
  }
  bool cancelled() const { return phase_.load() == kCancelled; }
  // True once, for the delivery, unless the operation was cancelled first.
  bool claimDelivery() {
    int pending = kPending;
    return phase_.compare_exchange_strong(pending, kDelivered);
  }

  const std::shared_ptr<palvora::platform::CancellationToken>& token() const { return token_; }
  bool wantsProgress() const { return static_cast<bool>(options_.uploadProgress); }

  // From the transport, on the worker: keeps the latest report. True when a task must be
  // posted to show it; false when one already waits on the main thread (it will show this
  // report) or the operation is over.
  bool keepProgress(std::uint64_t sent, std::uint64_t total) {
    if (phase_.load() != kPending) return false;
    palvora::detail::MutexLock lock(progressMutex_);
    latest_ = {sent, total};
    if (progressPosted_) return false;
    progressPosted_ = true;
    return true;
  }
  // On the main thread: shows the latest report, unless the operation was cancelled.
  void deliverProgress() {
    std::pair<std::uint64_t, std::uint64_t> report;
    {
      palvora::detail::MutexLock lock(progressMutex_);
      report = latest_;
      progressPosted_ = false;
    }
    if (phase_.load() == kPending) options_.uploadProgress(report.first, report.second);
  }

 private:
  static constexpr int kPending = 0;
  static constexpr int kCancelled = 1;
  static constexpr int kDelivered = 2;

  const PalvoraRequestOptions options_;
  const std::shared_ptr<palvora::platform::CancellationToken> token_ =
      std::make_shared<palvora::platform::CancellationToken>();
  std::atomic<int> phase_{kPending};
  palvora::detail::Mutex progressMutex_;
  std::pair<std::uint64_t, std::uint64_t> latest_ GUARDED_BY(progressMutex_){0, 0};
  bool progressPosted_ GUARDED_BY(progressMutex_) = false;
};

namespace palvora::detail {

using ErrorSlot = std::optional<PalvoraError>;
using CallState = std::shared_ptr<PalvoraRequestHandle::State>;

// The error a cancelled operation delivers.
PalvoraError cancellationError();

// The Call an operation runs with on its worker thread: the default engine, the cancellation
// of the handle `state` (when there is one), and a progress callback that posts the reports to
// the main thread.
Call callOf(const CallState& state);

// A new operation state for a form given `options`; null for the forms without a handle.
inline CallState callFor(const PalvoraRequestOptions* options) {
  return options ? std::make_shared<PalvoraRequestHandle::State>(*options) : nullptr;
}

// Posts the delivery of `value` and `error`, or of the empty value and the cancellation error
// when the operation was cancelled before the delivery runs.
template <typename Value>
void postDelivery(const CallState& call, std::function<void(Value, ErrorSlot)> deliver, Value value,
                  ErrorSlot error) {
  if (!deliver) {
    if (call) call->claimDelivery();
    return;
  }
  palvora::platform::postToMain(
      [call, deliver = std::move(deliver), value = std::move(value), error = std::move(error)]() {
        if (call && !call->claimDelivery()) {
          deliver(Value{}, cancellationError());
          return;
        }
        deliver(value, error);
      });
}

// Runs `operation` on a worker and posts its delivery. With `options` the operation can be
// cancelled through the returned handle (empty without). The operation's requests are built
// from the Call it is given, which carries the handle's cancellation and progress.
template <typename Value>
PalvoraRequestHandle runInBackground(std::function<Value(const Call&, ErrorSlot*)> operation,
                                     std::function<void(Value, ErrorSlot)> deliver,
                                     const PalvoraRequestOptions* options = nullptr) {
  CallState call = callFor(options);
  palvora::platform::workerPool()->submit(
      [call, operation = std::move(operation), deliver = std::move(deliver)]() mutable {
        ErrorSlot error;
        Value value{};
        if (!call || !call->cancelled()) value = operation(callOf(call), &error);
        operation = nullptr;
        postDelivery<Value>(call, std::move(deliver), std::move(value), std::move(error));
      });
  return PalvoraRequestHandle(std::move(call));
}

// The same for an operation that sends no request.
template <typename Value>
PalvoraRequestHandle runInBackground(std::function<Value(ErrorSlot*)> operation,
                                     std::function<void(Value, ErrorSlot)> deliver,
                                     const PalvoraRequestOptions* options = nullptr) {
  return runInBackground<Value>(
      std::function<Value(const Call&, ErrorSlot*)>(
          [operation = std::move(operation)](const Call&, ErrorSlot* error) {
            return operation(error);
          }),
      std::move(deliver), options);
}

// Adapts a callback that takes only the error (the operation's value is dropped).
template <typename Value>
std::function<void(Value, ErrorSlot)> errorOnly(std::function<void(ErrorSlot)> callback) {
  if (!callback) return nullptr;
  return [callback = std::move(callback)](Value, ErrorSlot e) { callback(std::move(e)); };
}

// Runs `operation` on `subject` in the background, holding the subject by shared ownership
// until the delivery has run. A subject that no shared pointer owns (not made by its init
// factory) cannot be kept alive: the form then delivers INVALID_REQUEST without running.
template <typename Value, typename Subject>
PalvoraRequestHandle runInBackgroundOn(
    Subject& subject, std::function<Value(Subject&, const Call&, ErrorSlot*)> operation,
    std::function<void(Value, ErrorSlot)> deliver, const PalvoraRequestOptions* options = nullptr) {
  std::shared_ptr<Subject> held =
      std::static_pointer_cast<Subject>(subject.weak_from_this().lock());
  if (!held) {
    CallState call = callFor(options);
    postDelivery<Value>(call, std::move(deliver), Value{},
                        PalvoraError::createINVALID_REQUESTError());
    return PalvoraRequestHandle(std::move(call));
  }
  return runInBackground<Value>(
      std::function<Value(const Call&, ErrorSlot*)>(
          [held = std::move(held), operation = std::move(operation)](
              const Call& call, ErrorSlot* error) { return operation(*held, call, error); }),
      std::move(deliver), options);
}

// A delivery to a receiver: nothing when the receiver is empty.
template <typename Target, typename Value>
std::function<void(Value, ErrorSlot)> toTarget(
    std::shared_ptr<Target> target, std::function<void(Target&, Value, ErrorSlot)> call) {
  if (!target) return nullptr;
  return [target = std::move(target), call = std::move(call)](Value v, ErrorSlot e) {
    call(*target, std::move(v), std::move(e));
  };
}

}  // namespace palvora::detail
