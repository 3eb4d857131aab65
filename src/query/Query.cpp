// The idiomatic query written into the classic query object, so both send the same text: the
// condition text, its escaping and the name checks live in PalvoraService alone.
#include "palvora/Query.h"

#include "core/ClientCalls.h"

namespace palvora {

namespace detail {

// Replays a query onto a service through its setters: object name, conditions in their stored
// order, then search text, sorting and paging. toService runs this on a new service; a caller that
// passes its own keeps whatever is not overwritten, since nothing is cleared first. No error comes
// back from here: a condition that could not be written shows up as the service's refusal, which
// search and count check before sending.
void writeQuery(const Query& query, PalvoraService& into) {
  into.setObjectName(query.objectName());
  PalvoraService* service = &into;
  for (const Condition& c : query.conditions()) {
    const std::string& key = c.field();
    // There is no default branch, so a kind without a case here would add no condition and leave
    // the query wider than asked.
    switch (c.kind()) {
      case Condition::Kind::Equal:
        // The six comparisons dereference value(), so a condition of these kinds must hold one.
        service->whereEqualWithKey(key, *c.value());
        break;
      case Condition::Kind::NotEqual:
        service->whereNotEqualWithKey(key, *c.value());
        break;
      case Condition::Kind::Greater:
        service->whereGreatherThanWithKey(key, *c.value());
        break;
      case Condition::Kind::Less:
        service->whereLessThanWithKey(key, *c.value());
        break;
      case Condition::Kind::GreaterOrEqual:
        service->whereGreatherThanOrEqualWithKey(key, *c.value());
        break;
      case Condition::Kind::LessOrEqual:
        service->whereLessThanOrEqualWithKey(key, *c.value());
        break;
      case Condition::Kind::Exists:
        service->whereExistsWithKey(key, c.flag());
        break;
      case Condition::Kind::Matches:
        service->whereMatchesWithKey(key, c.text());
        break;
      case Condition::Kind::StartsWith:
        service->whereStartsWithWithKey(key, c.text());
        break;
      case Condition::Kind::EndsWith:
        service->whereEndsWithWithKey(key, c.text());
        break;
      case Condition::Kind::In:
        service->whereContainedInWithKey(key, c.list());
        break;
      case Condition::Kind::ContainsAll:
        service->whereAllContaintedInWithKey(key, c.list());
        break;
    }
  }
  if (query.searchText()) service->setSearchText(query.searchText());
  if (query.sortField()) {
    service->setSortBy(query.sortField());
    // addPaging sends "descending" for 1 alone; 0 goes out as "ascending".
    service->setSortOrder(query.order() == Order::Descending ? 1 : 0);
  }
  // Set even when 0, which addPaging leaves out of the request.
  service->setPage(query.pageNumber());
  service->setMax(query.pageSize());
}

}  // namespace detail

std::shared_ptr<PalvoraService> Query::toService() const {
  std::shared_ptr<PalvoraService> service = PalvoraService::initWithName(objectName_);
  detail::writeQuery(*this, *service);
  return service;
}

}  // namespace palvora
