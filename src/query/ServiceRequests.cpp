// Running a query: content search, get and count, circle and box search, user search.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

#include "content/ContentSharing.h"
#include "core/CacheMemory.h"
#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/Operations.h"
#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraURLConstants.h"
#include "query/ConditionText.h"
#include "query/QueryReplies.h"

namespace detail = palvora::detail;
using Json = nlohmann::json;
using Parameters = std::map<std::string, std::string>;

using palvora::detail::Reply;
using palvora::detail::Request;
using palvora::detail::setError;

namespace palvora::detail {

namespace {

// The content object of one entry, added to `list` unless the content mapping rejects it.
// The entry is moved into the object, or copied when `Entry` is const.
template <typename Entry>
void mapEntry(Entry& entry, const std::string& objectName, PalvoraService::ContentList& list) {
  auto content = PalvoraContent::initWithObjectName(objectName);
  std::optional<PalvoraError> mappingError;
  if constexpr (std::is_const_v<Entry>) {
    content->setContent(entry, &mappingError);
  } else {
    content->setContent(std::move(entry), &mappingError);
  }
  if (!mappingError) list.push_back(std::move(content));
}

// One content object per element of `entries`; an element that the content mapping rejects
// is left out. Each element is moved into its object, or copied when `Entries` is const.
template <typename Entries>
PalvoraService::ContentList mapEntries(Entries& entries, const std::string& objectName) {
  PalvoraService::ContentList list;
  list.reserve(entries.size());
  for (auto& entry : entries) mapEntry(entry, objectName, list);
  return list;
}

}  // namespace

void EntrySink::begin() {
  read_ = true;
  clear();
}

bool EntrySink::mappedWhileParsed(const Reply& reply) {
  // A reply that does not parse maps to nothing, whatever the reader handed over before it
  // failed.
  return reply.elementSink().get() == this && reply.json() && read_;
}

void ContentSink::add(nlohmann::json&& entry) { mapEntry(entry, objectName_, list_); }

void ContentSink::addCopyOf(const PalvoraContent& prototype) {
  list_.push_back(std::make_shared<PalvoraContent>(prototype));
}

PalvoraService::ContentList contentsOf(nlohmann::json reply, const std::string& objectName) {
  Json* entries = reply.is_object() && reply.contains(MC_ENTRYY) ? &reply[MC_ENTRYY] : nullptr;
  if (!entries || !entries->is_array()) return {};
  return mapEntries(*entries, objectName);
}

PalvoraService::ContentList contentsCopiedFrom(const nlohmann::json& reply,
                                               const std::string& objectName) {
  const Json* entries = member(reply, MC_ENTRYY);
  if (!entries || !entries->is_array()) return {};
  return mapEntries(*entries, objectName);
}

std::optional<std::int64_t> resultCountOf(const Json* value) {
  if (!value) return 0;
  return integerOf(value);
}

}  // namespace palvora::detail

namespace {

// What every content query sends: where to look, the kind, the condition, the free text.
Parameters contentParameters(const PalvoraService& query) {
  Parameters parameters{
      {MC_PATH, UC_DEFAULT_PARENT_PATH},
      {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
      {MC_CUSTOM_CONDITION, query.getCustomCondition()},
  };
  if (query.searchText()) parameters[MC_SEARCH_TEXT] = *query.searchText();
  return parameters;
}

// Page size, page and sort order; the order travels only together with a sort field.
void addPaging(const PalvoraService& query, Parameters& parameters) {
  if (query.max() != 0) parameters[MC_MAX] = std::to_string(query.max());
  if (query.page() != 0) parameters[MC_PAGE] = std::to_string(query.page());
  if (query.sortBy()) {
    parameters[MC_SORT_BY] = *query.sortBy();
    parameters[MC_SORT_ORDER] = query.sortOrder() == 1 ? "descending" : "ascending";
  }
}

// A query request with the token the query captured (its owner's), else the call's.
// Every query only reads (search, get, count, location and user search), so it may be retried.
Request queryRequest(const PalvoraService& query, const detail::Call& call, const char* method,
                     const char* url, Parameters parameters) {
  Request request =
      detail::requestTo(call.with(query.ownerToken()), method, url, std::move(parameters));
  request.idempotent = true;
  return request;
}

// What a reply that does not read as JSON (or is nested deeper than the reader goes) says.
std::string unreadableText() {
  return "the reply is not JSON, or nested deeper than " + std::to_string(detail::kMaxJsonDepth) +
         " levels";
}

// The entries of a search reply, put into `sink`: those it mapped while the reply was parsed (a
// reply from the network); those of a parsed reply of its own otherwise; for an entry of the
// cache's memory, copies of the objects mapped once from it, which share its JSON.
void mapReply(Reply& reply, const std::string& objectName, detail::EntrySink& sink) {
  const std::shared_ptr<const detail::ParsedEntry>& remembered = reply.remembered();
  if (!remembered) {
    if (sink.mappedWhileParsed(reply)) return;
    sink.clear();
    Json json = reply.takeJson();
    Json* entries = detail::member(json, MC_ENTRYY);
    if (!entries || !entries->is_array()) return;
    for (Json& entry : *entries) sink.add(std::move(entry));
    return;
  }
  std::shared_ptr<const detail::ParsedEntry::Contents> prototypes = remembered->contents([&] {
    detail::ParsedEntry::Contents mapped;
    for (std::shared_ptr<PalvoraContent>& content :
         detail::contentsCopiedFrom(remembered->json, objectName)) {
      detail::ContentSharing::share(*content);
      mapped.push_back(std::move(content));
    }
    return mapped;
  });
  sink.clear();
  for (const std::shared_ptr<const PalvoraContent>& prototype : *prototypes) {
    sink.addCopyOf(*prototype);
  }
}

// Sends a location search; the token goes back to the API key only after a reply arrived.
std::optional<PalvoraService::ContentList> locationSearch(const PalvoraService& query,
                                                          const detail::Call& call,
                                                          Parameters parameters,
                                                          std::optional<PalvoraError>* error) {
  Request request = queryRequest(query, call, UC_HTTP_POST, UC_LOCATION_SEARCH_CONTENT_URL,
                                 std::move(parameters));
  request.rules.readsMember = MC_ENTRYY;
  request.rules.finish = detail::ReplyRules::Finish::OnReply;
  auto sink = std::make_shared<detail::ContentSink>(query.objectName());
  request.elementSink = sink;
  Reply reply = detail::perform(std::move(request));
  if (std::optional<PalvoraError> failure = detail::replyError(reply)) {
    setError(error, std::move(failure));
    return std::nullopt;
  }
  setError(error, std::nullopt);
  mapReply(reply, query.objectName(), *sink);
  return sink->takeList();
}

// Sends a query (POST) and then returns the token to the API key, whether or not the
// request succeeded. The reply, or nullopt with the error (no reply, a refusal, or a body that
// does not read; `key` is the member the caller reads).
std::optional<Reply> sendQuery(Request request, const char* key,
                               std::optional<PalvoraError>* error) {
  request.rules.readsMember = key;
  request.rules.finish = detail::ReplyRules::Finish::Always;
  Reply reply = detail::perform(std::move(request));
  if (std::optional<PalvoraError> failure = detail::replyError(reply)) {
    setError(error, std::move(failure));
    return std::nullopt;
  }
  setError(error, std::nullopt);
  return reply;
}

// A query holding a condition that could not be written, or a location value a request
// cannot carry (NaN, infinity), fails before anything is sent. True when it failed.
bool refused(const PalvoraService& query, std::optional<PalvoraError>* error,
             std::initializer_list<std::pair<const char*, double>> numbers = {}) {
  std::optional<PalvoraError> problem = query.refusal();
  for (const auto& [key, number] : numbers) {
    if (!problem && !std::isfinite(number)) {
      problem =
          PalvoraError::createJSON_PUTErrorWithString(std::string(key), detail::numberText(number));
    }
  }
  if (!problem) return false;
  setError(error, problem);
  return true;
}

}  // namespace

namespace palvora::detail {

bool Operations::searchInto(PalvoraService& query, const Call& call, Error* error,
                            const std::shared_ptr<EntrySink>& into, std::int64_t* total) {
  if (refused(query, error)) return false;
  Parameters parameters = contentParameters(query);
  addPaging(query, parameters);
  Request request =
      queryRequest(query, call, UC_HTTP_POST, UC_SEARCH_CONTENT_URL, std::move(parameters));
  request.cacheable = true;
  request.mapsParsedOnly = true;
  request.elementSink = into;
  // The owner named for this query is spent once it is sent, as the token switch goes back.
  query.ownerToken_.reset();
  std::optional<Reply> reply = sendQuery(std::move(request), MC_ENTRYY, error);
  if (!reply) return false;
  // The cache-only policy without an entry: nothing, and no error.
  if (reply->cacheMiss) {
    into->clear();
    return true;
  }
  if (total) {
    *total =
        detail::resultCountOf(detail::member(reply->json(), MC_CONTENT_TOTAL_RESULTS)).value_or(0);
  }
  mapReply(*reply, query.objectName_, *into);
  return true;
}

std::optional<PalvoraService::ContentList> Operations::search(PalvoraService& query,
                                                              const Call& call, Error* error,
                                                              std::int64_t* total) {
  auto sink = std::make_shared<ContentSink>(query.objectName_);
  if (!searchInto(query, call, error, sink, total)) return std::nullopt;
  return sink->takeList();
}

std::int64_t Operations::count(PalvoraService& query, const Call& call, Error* error) {
  if (refused(query, error)) return 0;
  Request request =
      queryRequest(query, call, UC_HTTP_POST, UC_SEARCH_CONTENT_URL, contentParameters(query));
  query.ownerToken_.reset();
  std::optional<Reply> reply = sendQuery(std::move(request), MC_CONTENT_TOTAL_RESULTS, error);
  if (!reply) return 0;
  const Json* json = reply->json();
  if (!json) return 0;
  std::optional<std::int64_t> total =
      detail::resultCountOf(detail::member(*json, MC_CONTENT_TOTAL_RESULTS));
  if (!total) {
    // A count that is not an integer (a fraction, 1e300, a word) is no count at all.
    setError(error, detail::withExchangeOf(PalvoraError::createJSON_GETErrorWithString(
                                               std::string(MC_CONTENT_TOTAL_RESULTS)),
                                           *reply, "the count is not an integer"));
    return 0;
  }
  return *total;
}

std::shared_ptr<PalvoraContent> Operations::get(PalvoraService& query, const Call& call,
                                                Error* error) {
  const Text& path_ = query.path_;
  // Without a path there is nothing to fetch; nothing is sent.
  if (!path_ || path_->empty()) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return nullptr;
  }
  auto content = PalvoraContent::initWithObjectName(query.objectName_);
  // The path is written as a path value: what would end or change it is escaped, '/' and
  // ':' stay.
  Request request = queryRequest(query, call, UC_HTTP_GET, UC_GET_CONTENT_URL, {});
  request.joinCredentialToQuery = true;
  request.leading.reserve(3);
  request.leading.emplace_back(MC_PATH, *path_);
  if (query.max_ != 0) request.leading.emplace_back(MC_MAX, std::to_string(query.max_));
  if (query.page_ != 0) request.leading.emplace_back(MC_PAGE, std::to_string(query.page_));
  request.rules.finish = detail::ReplyRules::Finish::OnSuccess;

  Reply reply = detail::perform(std::move(request));
  if (std::optional<PalvoraError> failure = detail::replyError(reply)) {
    setError(error, std::move(failure));
    return nullptr;
  }
  const bool readable = reply.json() != nullptr;
  Json body = reply.takeJson();
  Json* found = detail::member(body, MC_ENTRYY);
  Json entry = found ? std::move(*found) : Json();
  std::optional<PalvoraError> mappingError;
  content->setContent(std::move(entry), &mappingError);
  // The mapping's error says which field it missed; the exchange says what came back.
  if (mappingError) {
    mappingError = detail::withExchangeOf(*mappingError, reply, readable ? "" : unreadableText());
  }
  query.ownerToken_.reset();
  setError(error, mappingError);
  return content;
}

std::optional<PalvoraService::ContentList> Operations::runLocationSearch(PalvoraService& query,
                                                                         const Call& call,
                                                                         Parameters parameters,
                                                                         Error* error) {
  std::optional<PalvoraError> outcome;
  std::optional<PalvoraService::ContentList> list =
      locationSearch(query, call, std::move(parameters), &outcome);
  // The owner is spent once a reply arrived, when the token switch goes back.
  if (list || (outcome && outcome->domain() != "IO_EXCEPTION")) query.ownerToken_.reset();
  setError(error, std::move(outcome));
  return list;
}

std::optional<PalvoraService::ContentList> Operations::circleSearch(
    PalvoraService& query, const Call& call, const PalvoraGeoLocation& startLocation,
    double distance, const Text& locationSearchField, Error* error) {
  if (!(distance > 0)) {
    setError(error, PalvoraError::createEC_DISTANCEError());
    return std::nullopt;
  }
  if (refused(query, error,
              {{MC_LOCATION_DISTANCE, distance},
               {MC_LOCATION_LATITUDE, startLocation.latitude()},
               {MC_LOCATION_LONGITUDE, startLocation.longitude()}})) {
    return std::nullopt;
  }
  Parameters parameters = contentParameters(query);
  parameters[MC_LOCATION_DISTANCE] = detail::fixed6(distance);
  parameters[MC_SEARCH_TYPE] = UC_LOCATION_SEARCH_TYPE_CIRCLE;
  if (locationSearchField) {
    parameters[MC_LOCATION_FIELD] = *locationSearchField + MC_LOCATION_FIELD_SUFFIX;
  }
  // A coordinate of exactly 0 is not sent (the service reads it as 0).
  if (startLocation.latitude() != 0) {
    parameters[MC_LOCATION_LATITUDE] = detail::fixed6(startLocation.latitude());
  }
  if (startLocation.longitude() != 0) {
    parameters[MC_LOCATION_LONGITUDE] = detail::fixed6(startLocation.longitude());
  }
  addPaging(query, parameters);
  return runLocationSearch(query, call, std::move(parameters), error);
}

std::optional<PalvoraService::ContentList> Operations::boxSearch(
    PalvoraService& query, const Call& call, const PalvoraGeoLocation& firstLocation,
    const PalvoraGeoLocation& secondPoint, const Text& locationSearchField, Error* error) {
  if (refused(query, error,
              {{MC_LOCATION_LATITUDE, firstLocation.latitude()},
               {MC_LOCATION_LATITUDE, secondPoint.latitude()},
               {MC_LOCATION_LONGITUDE, firstLocation.longitude()},
               {MC_LOCATION_LONGITUDE, secondPoint.longitude()}})) {
    return std::nullopt;
  }
  // The box is sent normalised: each axis low,high, whichever corners were given.
  auto range = [](double a, double b) {
    return detail::fixed6(std::min(a, b)) + "," + detail::fixed6(std::max(a, b));
  };
  Parameters parameters = contentParameters(query);
  addPaging(query, parameters);
  parameters[MC_SEARCH_TYPE] = UC_LOCATION_SEARCH_TYPE_BOX;
  parameters[MC_LOCATION_LATITUDE] = range(firstLocation.latitude(), secondPoint.latitude());
  parameters[MC_LOCATION_LONGITUDE] = range(firstLocation.longitude(), secondPoint.longitude());
  if (locationSearchField) {
    parameters[MC_LOCATION_FIELD] = *locationSearchField + MC_LOCATION_FIELD_SUFFIX;
  }
  return runLocationSearch(query, call, std::move(parameters), error);
}

std::optional<PalvoraService::UserList> Operations::searchUser(PalvoraService& query,
                                                               const Call& call, Error* error) {
  if (refused(query, error)) return std::nullopt;
  Parameters parameters{{MC_PATH, UC_PEOPLE_PATH}};
  if (!query.queries_.empty() || !query.conditionalMap_.empty()) {
    parameters[MC_CUSTOM_CONDITION] = query.getUserCustomCondition();
  }
  if (query.searchText_) parameters[MC_SEARCH_TEXT] = *query.searchText_;
  Request request =
      queryRequest(query, call, UC_HTTP_POST, UC_REST_PEOPLE_SEARCH, std::move(parameters));
  query.ownerToken_.reset();
  std::optional<Reply> reply = sendQuery(std::move(request), MC_ENTRYY, error);
  if (!reply) return std::nullopt;
  const Json* entries = detail::member(reply->json(), MC_ENTRYY);
  return query.convertJsonArrayToPalvoraUser(entries ? *entries : Json::array());
}

}  // namespace palvora::detail

using palvora::detail::Call;
using palvora::detail::Operations;

std::optional<PalvoraService::ContentList> PalvoraService::search(
    std::optional<PalvoraError>* error) {
  return Operations::search(*this, Call::ofDefault(), error);
}

std::int64_t PalvoraService::count(std::optional<PalvoraError>* error) {
  return Operations::count(*this, Call::ofDefault(), error);
}

std::shared_ptr<PalvoraContent> PalvoraService::get(std::optional<PalvoraError>* error) {
  return Operations::get(*this, Call::ofDefault(), error);
}

std::optional<PalvoraService::ContentList> PalvoraService::circleSearchWithStartLocation(
    const PalvoraGeoLocation& startLocation, double distance,
    const std::optional<std::string>& locationSearchField, std::optional<PalvoraError>* error) {
  return Operations::circleSearch(*this, Call::ofDefault(), startLocation, distance,
                                  locationSearchField, error);
}

std::optional<PalvoraService::ContentList> PalvoraService::boxSearchWithFirstLocation(
    const PalvoraGeoLocation& firstLocation, const PalvoraGeoLocation& secondPoint,
    const std::optional<std::string>& locationSearchField, std::optional<PalvoraError>* error) {
  return Operations::boxSearch(*this, Call::ofDefault(), firstLocation, secondPoint,
                               locationSearchField, error);
}

std::optional<PalvoraService::UserList> PalvoraService::searchUser(
    std::optional<PalvoraError>* error) {
  return Operations::searchUser(*this, Call::ofDefault(), error);
}

PalvoraService::UserList PalvoraService::convertJsonArrayToPalvoraUser(
    const nlohmann::json& entries) const {
  UserList users;
  if (!entries.is_array()) return users;
  for (const Json& entry : entries) {
    // Only objects are person entries.
    if (!entry.is_object()) continue;
    const Json* emails = detail::member(entry, MC_PALVORA_USER_EMAILS);
    const Json* first = emails && emails->is_array() && !emails->empty() ? &(*emails)[0] : nullptr;
    const Json* address = detail::member(first, MC_PALVORA_USER_EMAIL_VALUE);
    if (address && address->is_string() &&
        address->get_ref<const std::string&>() == UC_PLACEHOLDER_EMAIL) {
      continue;
    }
    auto user = PalvoraUser::init();
    user->setUserWithDictionary(entry);
    users.push_back(std::move(user));
  }
  return users;
}
