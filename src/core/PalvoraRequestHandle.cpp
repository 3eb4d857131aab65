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

bool PalvoraRequestHandle::isCancellation(const std::optional<PalvoraError>& error) {
  return error && *error == PalvoraError::createIOError() && error->detail() == kCancelled;
}

namespace palvora::detail {

PalvoraError cancellationError() {
  return PalvoraError::createIOError().withExchange(0, "", kCancelled);
}

}  // namespace palvora::detail
