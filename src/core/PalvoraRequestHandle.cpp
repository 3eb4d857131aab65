/*
 * Connects the handle a caller holds to the request it can stop, through a shared state that
 * supplies the cancellation token and receives upload progress.
 */
#include "palvora/PalvoraRequestHandle.h"

#include "core/Background.h"

namespace {

constexpr const char* kCancelled = "cancelled";

}  // namespace

PalvoraRequestHandle::PalvoraRequestHandle(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

void PalvoraRequestHandle::cancel() const {
  if (state_) state_->cancel();
}

// The code is 0 for other connection errors too, so the kind is what settles it.
bool PalvoraRequestHandle::isCancellation(const std::optional<PalvoraError>& error) {
  return error && error->code() == 0 && error->kind() == PalvoraError::Kind::Cancelled;
}

namespace palvora::detail {

PalvoraError cancellationError() { return cancelledError(kCancelled); }

Call callOf(const CallState& state) {
  Call call = Call::ofDefault();
  if (!state) return call;
  call.cancellation = state->token();
  if (state->wantsProgress()) {
    // A weak pointer keeps the callback from prolonging the state's life; reports arriving after
    // it is gone are dropped.
    std::weak_ptr<PalvoraRequestHandle::State> weak = state;
    call.uploadProgress = [weak](std::uint64_t sent, std::uint64_t total) {
      CallState self = weak.lock();
      // Posted outside the state's lock: an executor may run the task at once, on this thread.
      if (self && self->keepProgress(sent, total)) {
        palvora::platform::postToMain([self] { self->deliverProgress(); });
      }
    };
  }
  return call;
}

}  // namespace palvora::detail
