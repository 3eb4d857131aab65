// The idiomatic query written into the classic query object, so both send the same text: the
// condition text, its escaping and the name checks live in PalvoraService alone.
#include "palvora/Query.h"

namespace palvora {

std::shared_ptr<PalvoraService> Query::toService() const {
  std::shared_ptr<PalvoraService> service = PalvoraService::initWithName(objectName_);
  for (const Condition& c : conditions_) {
    const std::string& key = c.field();
    switch (c.kind()) {
      case Condition::Kind::Equal:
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
  if (text_) service->setSearchText(text_);
  if (orderBy_) {
    service->setSortBy(orderBy_);
    service->setSortOrder(order_ == Order::Descending ? 1 : 0);
  }
  service->setPage(page_);
  service->setMax(limit_);
  return service;
}

}  // namespace palvora
