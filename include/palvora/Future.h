/// @file
/// The outcome of an asynchronous operation of palvora::Client: wait for it (get), have it
/// delivered on the client's executor (then), cancel it, follow its upload progress, or, in a
/// program built as C++20, co_await it (resuming on the client's executor).
///
/// Threads: every member may run on any thread at any time. A future's result is taken once:
/// by get(), by the callback of then(), or by co_await.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/Result.h"

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)
#include <coroutine>
#endif

PALVORA_API_BEGIN

namespace palvora {

/// Where deliveries run: a function that runs each task it is given, one at a time and in
/// order (by default the main queue, PalvoraMainQueue, or the executor installed with
/// palvora::platform::setMainExecutor).
using Executor = std::function<void(std::function<void()>)>;

/// Reports the bytes of an upload sent so far and its total.
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

/// What the public templates (Future, Client's typed forms) need from the library: part of its
/// exported surface, not for applications to call.
namespace support {

/// The error a cancelled operation delivers (IO_EXCEPTION, detail "cancelled", as
/// PalvoraRequestHandle::isCancellation recognises).
PalvoraError cancelledError();
/// The error of a second taking of one future's result.
PalvoraError alreadyTakenError();

/// What an asynchronous form hands to the blocking operation it runs.
struct CallControl {
  std::shared_ptr<platform::CancellationToken> cancellation;
  platform::UploadProgress uploadProgress;
};

/// The state a future and its running operation share.
template <typename T>
class FutureState : public std::enable_shared_from_this<FutureState<T>> {
 public:
  explicit FutureState(Executor executor) : executor_(std::move(executor)) {}

  // From the operation: the first completion wins (a cancellation may have come first).
  void complete(Result<T> result) {
    std::function<void(Result<T>)> continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result_ || taken_) return;
      result_.emplace(std::move(result));
      continuation = std::move(continuation_);
      if (continuation) taken_ = true;
    }
    done_.notify_all();
    if (continuation) deliver(std::move(continuation));
  }

  // Cancels unless completed; true when this call cancelled.
  bool cancel() {
    token_->cancel();
    std::function<void(Result<T>)> continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result_ || taken_) return false;
      result_.emplace(cancelledError());
      continuation = std::move(continuation_);
      if (continuation) taken_ = true;
    }
    done_.notify_all();
    if (continuation) deliver(std::move(continuation));
    return true;
  }

  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_.has_value() || taken_;
  }

  Result<T> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value() || taken_; });
    if (taken_) return alreadyTakenError();
    taken_ = true;
    Result<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

  void then(std::function<void(Result<T>)> callback) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (taken_) return;
      if (!result_) {
        continuation_ = std::move(callback);
        return;
      }
      taken_ = true;
    }
    deliver(std::move(callback));
  }

  void onProgress(ProgressCallback callback) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      progress_ = std::move(callback);
      post = progress_ && latest_ && !progressPosted_ && !result_ && !taken_;
      if (post) progressPosted_ = true;
    }
    if (post) postProgress();
  }

  // From the transport, on the operation's thread: keeps the latest report and posts one task
  // to show it unless one already waits.
  void report(std::uint64_t sent, std::uint64_t total) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result_ || taken_) return;
      latest_.emplace(sent, total);
      post = progress_ && !progressPosted_;
      if (post) progressPosted_ = true;
    }
    if (post) postProgress();
  }

  CallControl control() {
    CallControl control;
    control.cancellation = token_;
    std::weak_ptr<FutureState> weak = this->shared_from_this();
    control.uploadProgress = [weak](std::uint64_t sent, std::uint64_t total) {
      if (std::shared_ptr<FutureState> self = weak.lock()) self->report(sent, total);
    };
    return control;
  }

  const Executor& executor() const { return executor_; }

 private:
  void deliver(std::function<void(Result<T>)> callback) {
    std::shared_ptr<FutureState> self = this->shared_from_this();
    executor_([self, callback = std::move(callback)]() mutable {
      Result<T> result = self->takeDelivered();
      callback(std::move(result));
    });
  }

  Result<T> takeDelivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!result_) return alreadyTakenError();
    Result<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

  void postProgress() {
    std::shared_ptr<FutureState> self = this->shared_from_this();
    executor_([self] {
      ProgressCallback callback;
      std::pair<std::uint64_t, std::uint64_t> report{0, 0};
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->progressPosted_ = false;
        // Not shown once the operation is over (cancelled or delivered).
        if (self->result_ || self->taken_ || !self->latest_) return;
        callback = self->progress_;
        report = *self->latest_;
      }
      if (callback) callback(report.first, report.second);
    });
  }

  const Executor executor_;
  const std::shared_ptr<platform::CancellationToken> token_ =
      std::make_shared<platform::CancellationToken>();
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<T>> result_;
  bool taken_ = false;
  std::function<void(Result<T>)> continuation_;
  ProgressCallback progress_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> latest_;
  bool progressPosted_ = false;
};

/// Runs `operation` on the library's worker pool and completes the future with its result.
template <typename T, typename Operation>
std::shared_ptr<FutureState<T>> runAsync(Executor executor, Operation operation) {
  auto state = std::make_shared<FutureState<T>>(std::move(executor));
  CallControl control = state->control();
  platform::workerPool()->submit(
      [state, control = std::move(control), operation = std::move(operation)]() mutable {
        // Nothing is sent for an operation cancelled before it started.
        if (control.cancellation->cancelled()) return;
        state->complete(operation(control));
      });
  return state;
}

}  // namespace support

/// An operation running in the background, and its Result once it is there.
///
/// \code
/// palvora::Future<palvora::Page<palvora::Stored<Book>>> pending = client.searchAsync<Book>(q);
/// pending.then([](palvora::Result<palvora::Page<palvora::Stored<Book>>> page) {
///   // runs on the client's executor (the main queue: drain PalvoraMainQueue)
///   if (page.ok()) show(page.value().items);
/// });
/// // ... or, elsewhere: pending.cancel();
/// // ... or, off the main thread: auto page = client.searchAsync<Book>(q).get();
/// // ... or, in C++20:            auto page = co_await client.searchAsync<Book>(q);
/// \endcode
///
/// With GCC 12, give the arguments of an awaited call names before the co_await: that compiler
/// destroys a braced temporary that lives across a suspension wrongly.
template <typename T>
class Future {
 public:
  /// A future of no operation: get() answers INVALID_REQUEST at once.
  Future() = default;
  /// The future of the operation sharing `state` (made by the client).
  explicit Future(std::shared_ptr<support::FutureState<T>> state) : state_(std::move(state)) {}

  /// Waits for the outcome and takes it. Waits without draining the executor, so it may be
  /// called on any thread (a then() on the same future would take the result instead).
  Result<T> get() { return state_ ? state_->take() : support::alreadyTakenError(); }
  /// True once the outcome is there (or was taken).
  bool ready() const { return !state_ || state_->ready(); }
  /// Runs `callback` with the outcome on the client's executor, once it is there (at once,
  /// posted, when it already is).
  void then(std::function<void(Result<T>)> callback) {
    if (state_ && callback) state_->then(std::move(callback));
  }
  /// Stops the operation unless it has finished: what it has not sent is not sent, a transfer
  /// in flight stops where the transport allows, and the outcome is the cancellation error
  /// (PalvoraRequestHandle::isCancellation is true for it). A write whose request went out may
  /// still have taken effect. True when this call cancelled it.
  bool cancel() { return state_ && state_->cancel(); }
  /// Reports the progress of the operation's photo uploads on the client's executor (reports
  /// the executor has not run yet merge into the latest; none after the outcome).
  Future& onProgress(ProgressCallback callback) {
    if (state_) state_->onProgress(std::move(callback));
    return *this;
  }

  /// The shared state (for the awaiter).
  const std::shared_ptr<support::FutureState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<support::FutureState<T>> state_;
};

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)
namespace support {

/// Suspends a coroutine until the future's outcome is there, then resumes it on the client's
/// executor with the outcome.
template <typename T>
class FutureAwaiter {
 public:
  explicit FutureAwaiter(Future<T> future) : future_(std::move(future)) {}
  bool await_ready() const { return !future_.state(); }
  void await_suspend(std::coroutine_handle<> handle) {
    future_.then([this, handle](Result<T> result) mutable {
      result_.emplace(std::move(result));
      handle.resume();
    });
  }
  Result<T> await_resume() {
    if (result_) return std::move(*result_);
    return alreadyTakenError();
  }

 private:
  Future<T> future_;
  std::optional<Result<T>> result_;
};

}  // namespace support

/// `co_await future` (C++20): the outcome, resumed on the client's executor.
template <typename T>
support::FutureAwaiter<T> operator co_await(Future<T> future) {
  return support::FutureAwaiter<T>(std::move(future));
}
#endif

}  // namespace palvora

PALVORA_API_END
