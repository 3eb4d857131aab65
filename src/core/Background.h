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
void runInBackgroundOn(Subject& subject, std::function<Value(Subject&, ErrorSlot*)> operation,
                       std::function<void(Value, ErrorSlot)> deliver) {
  std::shared_ptr<Subject> held =
      std::static_pointer_cast<Subject>(subject.weak_from_this().lock());
  if (!held) {
    if (deliver) {
      palvora::platform::postToMain([deliver = std::move(deliver)] {
        deliver(Value{}, PalvoraError::createINVALID_REQUESTError());
      });
    }
    return;
  }
  runInBackground<Value>([held = std::move(held), operation = std::move(operation)](
                             ErrorSlot* error) { return operation(*held, error); },
                         std::move(deliver));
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
