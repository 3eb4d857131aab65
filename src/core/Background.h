// Runs a blocking operation on the worker pool and hands its outcome to the main thread.
//
// `operation(errorSlot)` runs on a worker with a fresh error slot and returns the value to
// deliver. `deliver(value, error)` then runs on the main thread (through the installed
// executor). With an empty `deliver` the form is fire-and-forget: nothing is posted. The
// callables own (by shared pointer) whatever they need, so subject, inputs and receiver live
// until the delivery has run and are released right after.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraPlatform.h"

namespace palvora::detail {

using ErrorSlot = std::optional<PalvoraError>;

template <typename Value>
void runInBackground(std::function<Value(ErrorSlot*)> operation,
                     std::function<void(Value, ErrorSlot)> deliver) {
  palvora::platform::workerPool()->submit(
      [operation = std::move(operation), deliver = std::move(deliver)]() mutable {
        ErrorSlot error;
        Value value = operation(&error);
        operation = nullptr;
        if (!deliver) return;
        palvora::platform::postToMain([deliver = std::move(deliver), value = std::move(value),
                                       error = std::move(error)]() { deliver(value, error); });
      });
}

// Operations that deliver only their error.
inline void runInBackground(std::function<void(ErrorSlot*)> operation,
                            std::function<void(ErrorSlot)> deliver) {
  std::function<void(bool, ErrorSlot)> wrapped;
  if (deliver) wrapped = [deliver = std::move(deliver)](bool, ErrorSlot e) { deliver(e); };
  runInBackground<bool>(
      [operation = std::move(operation)](ErrorSlot* e) {
        operation(e);
        return true;
      },
      std::move(wrapped));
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
