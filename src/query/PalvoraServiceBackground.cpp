// Background forms of the query operations.
#include "core/Background.h"
#include "palvora/PalvoraService.h"

using palvora::detail::ErrorSlot;
using palvora::detail::runInBackgroundOn;
using palvora::detail::toTarget;
using Receiver = PalvoraCallbackTarget;
using ContentList = PalvoraService::ContentList;
using ContentPtr = std::shared_ptr<PalvoraContent>;
using MaybeList = std::optional<ContentList>;

namespace {

std::int64_t runCount(PalvoraService& q, ErrorSlot* e) { return q.count(e); }
ContentList runSearch(PalvoraService& q, ErrorSlot* e) {
  return q.search(e).value_or(ContentList{});
}
ContentPtr runGet(PalvoraService& q, ErrorSlot* e) { return q.get(e); }

}  // namespace

void PalvoraService::countInBackgroundWithBlock(std::function<void(std::int64_t, Error)> callback) {
  runInBackgroundOn<std::int64_t, PalvoraService>(*this, runCount, std::move(callback));
}

void PalvoraService::countInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<std::int64_t, PalvoraService>(
      *this, runCount,
      toTarget<Receiver, std::int64_t>(std::move(target), [](Receiver& t, std::int64_t n, Error e) {
        t.callBackCountWithCount(n, std::move(e));
      }));
}

void PalvoraService::searchInBackgroundWithBlock(std::function<void(ContentList, Error)> callback) {
  runInBackgroundOn<ContentList, PalvoraService>(*this, runSearch, std::move(callback));
}

void PalvoraService::searchInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<ContentList, PalvoraService>(
      *this, runSearch,
      toTarget<Receiver, ContentList>(std::move(target), [](Receiver& t, ContentList l, Error e) {
        t.callBackSearchWithContentArray(std::move(l), std::move(e));
      }));
}

void PalvoraService::getInBackgroundWithBlock(std::function<void(ContentPtr, Error)> callback) {
  runInBackgroundOn<ContentPtr, PalvoraService>(*this, runGet, std::move(callback));
}

void PalvoraService::getInBackgroundWithtTarget(Target target, const std::string&) {
  runInBackgroundOn<ContentPtr, PalvoraService>(
      *this, runGet,
      toTarget<Receiver, ContentPtr>(std::move(target), [](Receiver& t, ContentPtr c, Error e) {
        t.callBackGetWithContent(std::move(c), std::move(e));
      }));
}

void PalvoraService::circleSearchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraGeoLocation& startLocation, double distance,
    const std::optional<std::string>& locationSearchField) {
  runInBackgroundOn<MaybeList, PalvoraService>(
      *this,
      [startLocation, distance, locationSearchField](PalvoraService& q, ErrorSlot* e) {
        return q.circleSearchWithStartLocation(startLocation, distance, locationSearchField, e);
      },
      toTarget<Receiver, MaybeList>(std::move(target), [](Receiver& t, MaybeList l, Error e) {
        t.callBackCircleSearchWithContentArray(std::move(l), std::move(e));
      }));
}

void PalvoraService::boxSearchInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraGeoLocation& firstLocation,
    const PalvoraGeoLocation& secondPoint, const std::optional<std::string>& locationSearchField) {
  runInBackgroundOn<MaybeList, PalvoraService>(
      *this,
      [firstLocation, secondPoint, locationSearchField](PalvoraService& q, ErrorSlot* e) {
        return q.boxSearchWithFirstLocation(firstLocation, secondPoint, locationSearchField, e);
      },
      toTarget<Receiver, MaybeList>(std::move(target), [](Receiver& t, MaybeList l, Error e) {
        t.callBackBoxSearchWithContentArray(std::move(l), std::move(e));
      }));
}
