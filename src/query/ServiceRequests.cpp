// Running a query: content search, get and count, circle and box search, user search.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/UrlEscape.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraURLConstants.h"
#include "query/ConditionText.h"

namespace detail = palvora::detail;
using Json = nlohmann::json;
using Parameters = std::map<std::string, std::string>;

using palvora::detail::setError;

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

// One content object per element of the reply's "entry" array; an element that the
// content mapping rejects is left out.
PalvoraService::ContentList contentsOf(const std::optional<Json>& reply,
                                       const std::string& objectName) {
  PalvoraService::ContentList list;
  const Json* entries = reply ? detail::member(*reply, MC_ENTRYY) : nullptr;
  if (!entries || !entries->is_array()) return list;
  list.reserve(entries->size());
  for (const Json& entry : *entries) {
    auto content = PalvoraContent::initWithObjectName(objectName);
    std::optional<PalvoraError> mappingError;
    content->setContent(entry, &mappingError);
    if (!mappingError) list.push_back(std::move(content));
  }
  return list;
}

// The integer value of a reply member: a number (fraction dropped), or a text's leading
// decimal integer; 0 for anything else.
std::int64_t integerOf(const Json* value) {
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return 0;
    if (text[start] == '+') ++start;
    std::int64_t n = 0;
    std::from_chars(text.data() + start, text.data() + text.size(), n);
    return n;
  }
  return 0;
}

// Sends a location search; the token goes back to the API key only after a reply arrived.
std::optional<PalvoraService::ContentList> locationSearch(const PalvoraService& query,
                                                          const Parameters& parameters,
                                                          std::optional<PalvoraError>* error) {
  std::optional<PalvoraError> sendError;
  auto bytes = PalvoraClient::sharedInstance()->sendHttpPostWithUrlString(
      UC_LOCATION_SEARCH_CONTENT_URL, parameters, &sendError);
  std::optional<Json> reply = detail::parseJson(bytes);
  if (sendError) {
    setError(error, sendError);
    return std::nullopt;
  }
  setError(error, std::nullopt);
  PalvoraService::ContentList list = contentsOf(reply, query.objectName());
  PalvoraClient::finish();
  return list;
}

// Sends a query with the general sender (POST) and then returns the token to the API key,
// whether or not the request succeeded. False with the sender's error on failure; otherwise
// the parsed reply (absent when it is not JSON) and the error cleared.
bool sendQuery(const char* url, const Parameters& parameters, bool isCacheEnable,
               std::optional<Json>* reply, std::optional<PalvoraError>* error) {
  std::optional<PalvoraError> sendError;
  auto bytes = PalvoraClient::sharedInstance()->sendWithUrl(url, parameters, UC_HTTP_POST,
                                                            isCacheEnable, &sendError);
  *reply = detail::parseJson(bytes);
  PalvoraClient::finish();
  setError(error, sendError);
  return !sendError;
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

std::optional<PalvoraService::ContentList> PalvoraService::search(
    std::optional<PalvoraError>* error) {
  if (refused(*this, error)) return std::nullopt;
  Parameters parameters = contentParameters(*this);
  addPaging(*this, parameters);
  std::optional<Json> reply;
  if (!sendQuery(UC_SEARCH_CONTENT_URL, parameters, true, &reply, error)) return std::nullopt;
  return contentsOf(reply, objectName_);
}

std::int64_t PalvoraService::count(std::optional<PalvoraError>* error) {
  if (refused(*this, error)) return 0;
  std::optional<PalvoraError> sendError;
  auto bytes = PalvoraClient::sharedInstance()->sendHttpPostWithUrlString(
      UC_SEARCH_CONTENT_URL, contentParameters(*this), &sendError);
  std::optional<Json> reply = detail::parseJson(bytes);
  PalvoraClient::finish();
  if (sendError) {
    setError(error, sendError);
    return 0;
  }
  setError(error, std::nullopt);
  return reply ? integerOf(detail::member(*reply, MC_CONTENT_TOTAL_RESULTS)) : 0;
}

std::shared_ptr<PalvoraContent> PalvoraService::get(std::optional<PalvoraError>* error) {
  // Without a path there is nothing to fetch; nothing is sent.
  if (!path_ || path_->empty()) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return nullptr;
  }
  auto content = PalvoraContent::initWithObjectName(objectName_);
  // The path goes into a query the client does not escape: characters that would end or
  // change the value are escaped, '/' and ':' stay.
  std::string url =
      std::string(UC_GET_CONTENT_URL) + MC_PATH + "=" + detail::escapeQueryValueKeepingPath(*path_);
  if (max_ != 0) url += std::string("&") + MC_MAX + "=" + std::to_string(max_);
  if (page_ != 0) url += std::string("&") + MC_PAGE + "=" + std::to_string(page_);

  std::optional<PalvoraError> sendError;
  auto bytes = PalvoraClient::sharedInstance()->sendHttpGETWithUrlString(url, &sendError);
  std::optional<Json> reply = detail::parseJson(bytes);
  if (sendError) {
    setError(error, sendError);
    return nullptr;
  }
  const Json* entry = reply ? detail::member(*reply, MC_ENTRYY) : nullptr;
  std::optional<PalvoraError> mappingError;
  content->setContent(entry ? *entry : Json(), &mappingError);
  PalvoraClient::finish();
  setError(error, mappingError);
  return content;
}

std::optional<PalvoraService::ContentList> PalvoraService::circleSearchWithStartLocation(
    const PalvoraGeoLocation& startLocation, double distance,
    const std::optional<std::string>& locationSearchField, std::optional<PalvoraError>* error) {
  if (!(distance > 0)) {
    setError(error, PalvoraError::createEC_DISTANCEError());
    return std::nullopt;
  }
  if (refused(*this, error,
              {{MC_LOCATION_DISTANCE, distance},
               {MC_LOCATION_LATITUDE, startLocation.latitude()},
               {MC_LOCATION_LONGITUDE, startLocation.longitude()}})) {
    return std::nullopt;
  }
  Parameters parameters = contentParameters(*this);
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
  addPaging(*this, parameters);
  return locationSearch(*this, parameters, error);
}

std::optional<PalvoraService::ContentList> PalvoraService::boxSearchWithFirstLocation(
    const PalvoraGeoLocation& firstLocation, const PalvoraGeoLocation& secondPoint,
    const std::optional<std::string>& locationSearchField, std::optional<PalvoraError>* error) {
  if (refused(*this, error,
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
  Parameters parameters = contentParameters(*this);
  addPaging(*this, parameters);
  parameters[MC_SEARCH_TYPE] = UC_LOCATION_SEARCH_TYPE_BOX;
  parameters[MC_LOCATION_LATITUDE] = range(firstLocation.latitude(), secondPoint.latitude());
  parameters[MC_LOCATION_LONGITUDE] = range(firstLocation.longitude(), secondPoint.longitude());
  if (locationSearchField) {
    parameters[MC_LOCATION_FIELD] = *locationSearchField + MC_LOCATION_FIELD_SUFFIX;
  }
  return locationSearch(*this, parameters, error);
}

std::optional<PalvoraService::UserList> PalvoraService::searchUser(
    std::optional<PalvoraError>* error) {
  if (refused(*this, error)) return std::nullopt;
  Parameters parameters{{MC_PATH, UC_PEOPLE_PATH}};
  if (!queries_.empty() || !conditionalMap_.empty()) {
    parameters[MC_CUSTOM_CONDITION] = getUserCustomCondition();
  }
  if (searchText_) parameters[MC_SEARCH_TEXT] = *searchText_;
  std::optional<Json> reply;
  if (!sendQuery(UC_REST_PEOPLE_SEARCH, parameters, false, &reply, error)) return std::nullopt;
  const Json* entries = reply ? detail::member(*reply, MC_ENTRYY) : nullptr;
  return convertJsonArrayToPalvoraUser(entries ? *entries : Json::array());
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
