// Background forms of the query operations.
#include "core/Background.h"
#include "core/Operations.h"
#include "palvora/PalvoraService.h"

using palvora::detail::ErrorSlot;
using palvora::detail::runInBackgroundOn;
using palvora::detail::toTarget;
using Receiver = PalvoraCallbackTarget;
using ContentList = PalvoraService::ContentList;
using ContentPtr = std::shared_ptr<PalvoraContent>;
using MaybeList = std::optional<ContentList>;
template <typename Value>
using Deliver = std::function<void(Value, ErrorSlot)>;
template <typename Value>
using Operation = std::function<Value(PalvoraService&, const palvora::detail::Call&, ErrorSlot*)>;
using palvora::detail::Call;
using palvora::detail::Operations;

namespace {

std::int64_t runCount(PalvoraService& q, const Call& call, ErrorSlot* e) {
  return Operations::count(q, call, e);
}
ContentList runSearch(PalvoraService& q, const Call& call, ErrorSlot* e) {
  return Operations::search(q, call, e).value_or(ContentList{});
}
ContentPtr runGet(PalvoraService& q, const Call& call, ErrorSlot* e) {
  return Operations::get(q, call, e);
}

Operation<MaybeList> circleSearch(const PalvoraGeoLocation& startLocation, double distance,
                                  const std::optional<std::string>& locationSearchField) {
  return [startLocation, distance, locationSearchField](PalvoraService& q, const Call& call,
                                                        ErrorSlot* e) {
    return Operations::circleSearch(q, call, startLocation, distance, locationSearchField, e);
  };
}
Operation<MaybeList> boxSearch(const PalvoraGeoLocation& firstLocation,
                               const PalvoraGeoLocation& secondPoint,
                               const std::optional<std::string>& locationSearchField) {
  return [firstLocation, secondPoint, locationSearchField](PalvoraService& q, const Call& call,
                                                           ErrorSlot* e) {
    return Operations::boxSearch(q, call, firstLocation, secondPoint, locationSearchField, e);
  };
}

// Adapts a target object to the delivery step, so that the block and target forms can share
// `runCount` and differ only in who is told.
Deliver<std::int64_t> toCounted(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, std::int64_t>(
      std::move(target),
      [](Receiver& t, std::int64_t n, ErrorSlot e) { t.callBackCountWithCount(n, std::move(e)); });
}
Deliver<ContentList> toFound(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, ContentList>(
      std::move(target), [](Receiver& t, ContentList l, ErrorSlot e) {
        // The list may be empty because the search failed; the error handed over beside it is what
        // tells the target.
        t.callBackSearchWithContentArray(std::move(l), std::move(e));
      });
}
Deliver<ContentPtr> toGot(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, ContentPtr>(std::move(target),
                                        [](Receiver& t, ContentPtr c, ErrorSlot e) {
                                          t.callBackGetWithContent(std::move(c), std::move(e));
                                        });
}
// The optional is kept here, unlike in the plain search: nullopt means the search failed, while an
// empty list means it succeeded and found nothing.
Deliver<MaybeList> toCircleFound(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, MaybeList>(
      std::move(target), [](Receiver& t, MaybeList l, ErrorSlot e) {
        t.callBackCircleSearchWithContentArray(std::move(l), std::move(e));
      });
}
// Has the same value type as the circle adapter but calls a different target method, so swapping
// the two would compile and still notify the wrong callback.
Deliver<MaybeList> toBoxFound(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, MaybeList>(
      std::move(target), [](Receiver& t, MaybeList l, ErrorSlot e) {
        t.callBackBoxSearchWithContentArray(std::move(l), std::move(e));
      });
}

}  // namespace

void PalvoraService::countInBackgroundWithBlock(std::function<void(std::int64_t, Error)> callback) {
  runInBackgroundOn<std::int64_t, PalvoraService>(*this, runCount, std::move(callback));
}

// The string argument is unnamed because it is ignored: the target method called is fixed by the
// operation, whatever text is passed. The same holds for the other target forms.
void PalvoraService::countInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<std::int64_t, PalvoraService>(*this, runCount, toCounted(std::move(target)));
}

void PalvoraService::searchInBackgroundWithBlock(std::function<void(ContentList, Error)> callback) {
  runInBackgroundOn<ContentList, PalvoraService>(*this, runSearch, std::move(callback));
}

void PalvoraService::searchInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<ContentList, PalvoraService>(*this, runSearch, toFound(std::move(target)));
}

void PalvoraService::getInBackgroundWithBlock(std::function<void(ContentPtr, Error)> callback) {
  runInBackgroundOn<ContentPtr, PalvoraService>(*this, runGet, std::move(callback));
}

void PalvoraService::getInBackgroundWithtTarget(Target target, const std::string&) {
  runInBackgroundOn<ContentPtr, PalvoraService>(*this, runGet, toGot(std::move(target)));
}

// The search arguments go into the operation and the target into the delivery step, so the target
// plays no part in the request itself.
void PalvoraService::circleSearchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraGeoLocation& startLocation, double distance,
    const std::optional<std::string>& locationSearchField) {
  runInBackgroundOn<MaybeList, PalvoraService>(
      *this, circleSearch(startLocation, distance, locationSearchField),
      toCircleFound(std::move(target)));
}

void PalvoraService::boxSearchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraGeoLocation& firstLocation,
    const PalvoraGeoLocation& secondPoint, const std::optional<std::string>& locationSearchField) {
  runInBackgroundOn<MaybeList, PalvoraService>(
      *this, boxSearch(firstLocation, secondPoint, locationSearchField),
      toBoxFound(std::move(target)));
}

// Runs the same operation and delivery as the form without options; the differences are that the
// options go along and the caller gets a handle to the request.
PalvoraRequestHandle PalvoraService::countInBackgroundWithBlock(
    std::function<void(std::int64_t, Error)> callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<std::int64_t, PalvoraService>(*this, runCount, std::move(callback),
                                                         &options);
}

PalvoraRequestHandle PalvoraService::countInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<std::int64_t, PalvoraService>(*this, runCount,
                                                         toCounted(std::move(target)), &options);
}

PalvoraRequestHandle PalvoraService::searchInBackgroundWithBlock(
    std::function<void(ContentList, Error)> callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentList, PalvoraService>(*this, runSearch, std::move(callback),
                                                        &options);
}

PalvoraRequestHandle PalvoraService::searchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentList, PalvoraService>(*this, runSearch,
                                                        toFound(std::move(target)), &options);
}

PalvoraRequestHandle PalvoraService::getInBackgroundWithBlock(
    std::function<void(ContentPtr, Error)> callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentPtr, PalvoraService>(*this, runGet, std::move(callback),
                                                       &options);
}

PalvoraRequestHandle PalvoraService::getInBackgroundWithtTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<ContentPtr, PalvoraService>(*this, runGet, toGot(std::move(target)),
                                                       &options);
}

// Argument errors, such as a negative distance, still reach the target through its callback; the
// returned handle does not report them here.
PalvoraRequestHandle PalvoraService::circleSearchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraGeoLocation& startLocation, double distance,
    const std::optional<std::string>& locationSearchField, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<MaybeList, PalvoraService>(
      *this, circleSearch(startLocation, distance, locationSearchField),
      toCircleFound(std::move(target)), &options);
}

PalvoraRequestHandle PalvoraService::boxSearchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraGeoLocation& firstLocation,
    const PalvoraGeoLocation& secondPoint, const std::optional<std::string>& locationSearchField,
    const PalvoraRequestOptions& options) {
  return runInBackgroundOn<MaybeList, PalvoraService>(
      *this, boxSearch(firstLocation, secondPoint, locationSearchField),
      toBoxFound(std::move(target)), &options);
}
