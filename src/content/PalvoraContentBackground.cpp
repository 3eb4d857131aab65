// Background forms of create, update and delete.
#include "core/Background.h"
#include "core/Operations.h"
#include "palvora/PalvoraContent.h"

using palvora::detail::ErrorSlot;
using palvora::detail::runInBackgroundOn;
using palvora::detail::toTarget;
using Receiver = PalvoraCallbackTarget;
using ContentPtr = std::shared_ptr<PalvoraContent>;
template <typename Value>
using Deliver = std::function<void(Value, ErrorSlot)>;

namespace {

// create and update deliver the object itself; their boolean result is dropped.
using palvora::detail::Call;
using palvora::detail::Operations;

ContentPtr runCreate(PalvoraContent& c, const Call& call, ErrorSlot* e) {
  Operations::create(c, call, e);
  return std::static_pointer_cast<PalvoraContent>(c.shared_from_this());
}
ContentPtr runUpdate(PalvoraContent& c, const Call& call, ErrorSlot* e) {
  Operations::update(c, call, e);
  return std::static_pointer_cast<PalvoraContent>(c.shared_from_this());
}
bool runDelete(PalvoraContent& c, const Call& call, ErrorSlot* e) {
  return Operations::deleteContent(c, call, e);
}

// Adapts a receiver object to the callback form, so the Target and Block calls can share runCreate
// and runInBackgroundOn.
Deliver<ContentPtr> toCreated(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, ContentPtr>(std::move(target),
                                        [](Receiver& t, ContentPtr c, ErrorSlot e) {
                                          t.callBackCreateWithContent(std::move(c), std::move(e));
                                        });
}
Deliver<ContentPtr> toUpdated(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, ContentPtr>(std::move(target),
                                        [](Receiver& t, ContentPtr c, ErrorSlot e) {
                                          t.callBackUpdateWithContent(std::move(c), std::move(e));
                                        });
}
// The boolean can be dropped because deleteContent sets the error each time it returns false and
// clears it when it returns true.
Deliver<bool> toDeleted(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, bool>(std::move(target), [](Receiver& t, bool, ErrorSlot e) {
    t.callBackDeleteWithError(std::move(e));
  });
}

}  // namespace

// There is no callback and the handle is dropped, so the caller gets neither the outcome nor a
// hold on the request.
void PalvoraContent::createInBackground() {
  runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runCreate, nullptr);
}

void PalvoraContent::createInBackgroundWithBlock(ContentCallback callback) {
  runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runCreate, std::move(callback));
}

// The string is ignored: whatever is passed, the result goes to callBackCreateWithContent.
void PalvoraContent::createInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runCreate, toCreated(std::move(target)));
}

// The options are passed on by address and may be a temporary of the caller, so they must be read
// before this call returns, not later from the background work.
PalvoraRequestHandle PalvoraContent::createInBackgroundWithBlock(
    ContentCallback callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runCreate, std::move(callback),
                                                       &options);
}

PalvoraRequestHandle PalvoraContent::createInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runCreate,
                                                       toCreated(std::move(target)), &options);
}

// An update also uploads the media still waiting, including photos that an earlier create or
// update failed to store.
void PalvoraContent::updateInBackgroundWithBlock(ContentCallback callback) {
  runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runUpdate, std::move(callback));
}

void PalvoraContent::updateInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runUpdate, toUpdated(std::move(target)));
}

PalvoraRequestHandle PalvoraContent::updateInBackgroundWithBlock(
    ContentCallback callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runUpdate, std::move(callback),
                                                       &options);
}

PalvoraRequestHandle PalvoraContent::updateInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentPtr, PalvoraContent>(*this, runUpdate,
                                                       toUpdated(std::move(target)), &options);
}

void PalvoraContent::deleteInBackground() {
  runInBackgroundOn<bool, PalvoraContent>(*this, runDelete, nullptr);
}

// errorOnly turns a callback that wants just the error into one that also accepts the boolean of
// runDelete.
void PalvoraContent::deleteInBackgroundWithBlock(std::function<void(Error)> callback) {
  runInBackgroundOn<bool, PalvoraContent>(*this, runDelete,
                                          palvora::detail::errorOnly<bool>(std::move(callback)));
}

void PalvoraContent::deleteInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<bool, PalvoraContent>(*this, runDelete, toDeleted(std::move(target)));
}

PalvoraRequestHandle PalvoraContent::deleteInBackgroundWithBlock(
    std::function<void(Error)> callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<bool, PalvoraContent>(
      *this, runDelete, palvora::detail::errorOnly<bool>(std::move(callback)), &options);
}

// The receiver is told through callBackDeleteWithError and the string has no effect. As in the
// Block form, the options must be read before the call returns.
PalvoraRequestHandle PalvoraContent::deleteInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<bool, PalvoraContent>(*this, runDelete, toDeleted(std::move(target)),
                                                 &options);
}
