/// @file
/// A handle on one background operation: the background forms that take PalvoraRequestOptions
/// return it, and its cancel() stops the operation.
///
/// Threads: a handle may be copied, and cancel() called, on any thread at any time.
#pragma once

#include <memory>
#include <optional>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// One background operation that can be cancelled. Copies refer to the same operation; a
/// default-made handle refers to none.
class PalvoraRequestHandle {
 public:
  /// The operation's shared state, made by the library.
  struct State;

  /// A handle of no operation: cancel() does nothing.
  PalvoraRequestHandle() = default;
  /// The handle of the operation `state` (the background forms make it).
  explicit PalvoraRequestHandle(std::shared_ptr<State> state);

  /// Cancels the operation unless it has delivered. What it has not sent yet is not sent, the
  /// transfer in flight stops where the transport allows (the default transport within some
  /// 20 ms, a wait between retries at once), and its callback or receiver runs once, on the
  /// main thread, with the cancellation error (see isCancellation) and the empty value (null,
  /// an empty or absent list, 0). After the delivery, or a second time, it does nothing. A
  /// write whose request went out before the cancellation may still have taken effect.
  void cancel() const;

  /// True for the error of a cancelled operation or request: IO_EXCEPTION of kind
  /// PalvoraError::Kind::Cancelled (its message "The request was cancelled").
  static bool isCancellation(const std::optional<PalvoraError>& error);

 private:
  std::shared_ptr<State> state_;
};

PALVORA_API_END
