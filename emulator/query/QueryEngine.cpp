// Reading a search from a request's parameters, and the reference engine: every test of a
// search over records in memory (the SQL engine, SqlEngine.cpp, decides in memory with the
// same tests what SQL cannot).
#include "query/QueryEngine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "base/Protocol.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

// SqlEngine.cpp turns a circle's distance into an angle with the same radius. The two values must
// stay equal, or its narrowing could drop positions that greatCircleKm still counts as inside.
constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;

// The number must fill the whole text: "1.5km", " 1.5" and "+1.5" all give nullopt. The isfinite
// test is needed because from_chars also reads "inf" and "nan", which would upset every later
// comparison.
std::optional<double> parseDecimal(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto r = std::from_chars(first, last, value);
  if (text.empty() || r.ec != std::errc() || r.ptr != last || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// "10.0" fails because parsing stops at the point, and a number beyond 64 bits fails through r.ec,
// so callers see nullopt for both.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto r = std::from_chars(first, last, value);
  if (text.empty() || r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return value;
}

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "low,high" (either order) into the smaller and the larger number.
bool parseRange(const std::string& text, double& low, double& high) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  const auto a = parseDecimal(text.substr(0, comma));
  const auto b = parseDecimal(text.substr(comma + 1));
  // Nothing is trimmed here, so "1, 2" is refused, and "1,2,3" fails because the second half "2,3"
  // is not one number. On failure low and high keep their old values.
  if (!a || !b) return false;
  low = std::min(*a, *b);
  high = std::max(*a, *b);
  return true;
}

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// With parent "/a" or "/a/", "/a/b" is under it, while "/ab", "/a" and "/a/" are not. The folder
// range in ContentQuery::runRead follows the same rule, so a change here needs one there.
bool underPath(const std::string& recordPath, const std::string& parent) {
  if (parent.empty() || parent == "/") return true;
  std::string_view p(parent);
  if (p.back() == '/') p.remove_suffix(1);
  return recordPath.size() > p.size() + 1 && recordPath.compare(0, p.size(), p) == 0 &&
         recordPath[p.size()] == '/';
}

}  // namespace

double greatCircleKm(GeoPoint a, GeoPoint b) {
  const double toRad = kPi / 180.0;
  const double dLat = (b.latitude - a.latitude) * toRad;
  const double dLon = (b.longitude - a.longitude) * toRad;
  const double s = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.latitude * toRad) * std::cos(b.latitude * toRad) *
                       std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can push s slightly above 1 for nearly opposite points, and asin would then give NaN;
  // the clamp prevents that. One degree of latitude comes to about 111.2 km. Longitudes on either
  // side of 180 need no special case, since the squared sine is the same for a difference of 359
  // degrees as for 1.
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::clamp(s, 0.0, 1.0)));
}

// Splits at the first comma, so a third number makes the second part fail. Ranges are not checked:
// "95,400" is read as a position.
std::optional<GeoPoint> parsePosition(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto lat = parseDecimal(trimmed(text.substr(0, comma)));
  const auto lon = parseDecimal(trimmed(text.substr(comma + 1)));
  if (!lat || !lon) return std::nullopt;
  return GeoPoint{*lat, *lon};
}

// Reading stops at the first bad parameter, so the order of the blocks decides which message the
// caller gets.
std::optional<ContentQuery> ContentQuery::fromParameters(const ParamLookup& param, bool location,
                                                         std::string* error) {
  ContentQuery q;
  // Both are kept even when empty, with different results in admits: an empty path admits every
  // record, an empty content type only records whose type is empty.
  q.path_ = param(MC_PATH);
  q.contentType_ = param(MC_CONTENT_TYPE);

  if (const auto text = param(MC_CUSTOM_CONDITION)) {
    std::string reason;
    q.condition_ = Condition::compile(*text, &reason);
    if (!q.condition_) {
      fail(error, std::string(MC_CUSTOM_CONDITION) + ": " + reason);
      return std::nullopt;
    }
  }
  if (const auto text = param(MC_SEARCH_TEXT); text && !text->empty()) {
    std::string reason;
    q.text_ = TextSearch::compile(*text, &reason);
    if (!q.text_) {
      fail(error, reason);
      return std::nullopt;
    }
  }
  if (const auto text = param(MC_MAX)) {
    const auto n = parseInteger(*text);
    if (!n) {
      fail(error, std::string(MC_MAX) + " must be a whole number");
      return std::nullopt;
    }
    // Out-of-range sizes are adjusted, not refused: "0" and "-5" give 10, "5000" gives 1000.
    q.max_ =
        *n < 1 ? kDefaultMax : static_cast<std::size_t>(std::min<std::int64_t>(*n, kLargestMax));
  }
  if (const auto text = param(MC_PAGE)) {
    const auto n = parseInteger(*text);
    // The upper bound keeps (page_ - 1) * max_ far inside 64 bits, which both engines rely on when
    // they compute the offset.
    if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max()) {
      fail(error, std::string(MC_PAGE) + " must be a whole number, 0 or more");
      return std::nullopt;
    }
    // Pages 0 and 1 both mean the first page; orderPage subtracts 1, so page_ must never be 0.
    q.page_ = *n == 0 ? 1 : static_cast<std::size_t>(*n);
  }
  q.sortBy_ = param(MC_SORT_BY);
  if (q.sortBy_ && q.sortBy_->empty()) q.sortBy_.reset();
  // The order is checked even when no sort field is given, but it takes effect only together with
  // one.
  if (const auto order = param(MC_SORT_ORDER)) {
    if (*order == "descending") {
      q.descending_ = true;
    } else if (*order != "ascending") {
      fail(error, std::string(MC_SORT_ORDER) + " must be \"ascending\" or \"descending\"");
      return std::nullopt;
    }
  }
  // Without `location` the area stays None, and location parameters in the request are neither
  // read nor checked.
  if (!location) return q;

  q.fieldName_ = param(MC_LOCATION_FIELD);
  if (q.fieldName_ && q.fieldName_->empty()) q.fieldName_.reset();
  const auto type = param(MC_SEARCH_TYPE);
  const auto latitude = param(MC_LOCATION_LATITUDE);
  const auto longitude = param(MC_LOCATION_LONGITUDE);
  if (type && *type == UC_LOCATION_SEARCH_TYPE_CIRCLE) {
    q.area_ = Area::Circle;
    const auto distance = param(MC_LOCATION_DISTANCE);
    const auto km = distance ? parseDecimal(*distance) : std::nullopt;
    if (!km || *km <= 0) {
      fail(error, std::string(MC_LOCATION_DISTANCE) + " must be a number greater than 0");
      return std::nullopt;
    }
    q.distanceKm_ = *km;
    // A missing coordinate counts as 0, while one that is present but not a number is refused.
    const auto lat = latitude ? parseDecimal(*latitude) : 0.0;
    const auto lon = longitude ? parseDecimal(*longitude) : 0.0;
    if (!lat || !lon) {
      fail(error, std::string(MC_LOCATION_LATITUDE) + " and " + MC_LOCATION_LONGITUDE +
                      " must be numbers");
      return std::nullopt;
    }
    q.centre_ = GeoPoint{*lat, *lon};
  } else if (type && *type == UC_LOCATION_SEARCH_TYPE_BOX) {
    q.area_ = Area::Box;
    // The presence tests must come before the dereferences. A failure after the first range was
    // stored does no harm, because q is then discarded.
    if (!latitude || !longitude || !parseRange(*latitude, q.low_.latitude, q.high_.latitude) ||
        !parseRange(*longitude, q.low_.longitude, q.high_.longitude)) {
      fail(error, std::string(MC_LOCATION_LATITUDE) + " and " + MC_LOCATION_LONGITUDE +
                      " must each be two numbers \"low,high\"");
      return std::nullopt;
    }
  } else {
    fail(error, std::string(MC_SEARCH_TYPE) + " must be \"" + UC_LOCATION_SEARCH_TYPE_CIRCLE +
                    "\" or \"" + UC_LOCATION_SEARCH_TYPE_BOX + "\"");
    return std::nullopt;
  }
  return q;
}

// Edges count as inside for both shapes. A circle lowers `distance` only when this point is
// nearer, so the caller must set a starting value; a box leaves it alone.
bool ContentQuery::pointInArea(GeoPoint point, double* distance) const {
  if (area_ == Area::Box) {
    return point.latitude >= low_.latitude && point.latitude <= high_.latitude &&
           point.longitude >= low_.longitude && point.longitude <= high_.longitude;
  }
  const double d = greatCircleKm(centre_, point);
  if (d > distanceKm_) return false;
  if (d < *distance) *distance = d;
  return true;
}

bool ContentQuery::inArea(const Json& data, double* distance) const {
  *distance = std::numeric_limits<double>::infinity();
  // A value that is not a string or does not parse is passed over like a missing position, without
  // an error.
  auto positionOf = [](const Json& value) -> std::optional<GeoPoint> {
    if (!value.is_string()) return std::nullopt;
    return parsePosition(value.get_ref<const std::string&>());
  };
  // A named field is read whatever its suffix. The positions table covers only fields with the
  // suffix, which is why positionArea declines to narrow for other names.
  if (fieldName_) {
    const auto it = data.find(*fieldName_);
    if (it == data.end()) return false;
    const auto point = positionOf(*it);
    return point && pointInArea(*point, distance);
  }
  bool found = false;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!endsWith(it.key(), MC_LOCATION_FIELD_SUFFIX)) continue;
    const auto point = positionOf(it.value());
    // A circle keeps looking for the nearest position; a box is done at the first inside.
    if (point && pointInArea(*point, distance)) {
      found = true;
      if (area_ == Area::Box) break;
    }
  }
  return found;
}

bool ContentQuery::admits(const ContentRecord& r, const std::optional<std::string>& viewerUserId,
                          double* distance) const {
  // Both parts are needed: a record not owned by a user stays hidden even if its ownerId equals
  // the viewer's id.
  if (viewerUserId && !(r.ownedByUser && r.ownerId == *viewerUserId)) return false;
  if (path_ && !underPath(r.path, *path_)) return false;
  if (contentType_ && r.contentType != *contentType_) return false;
  if (condition_ && !condition_->matches(r.data)) return false;
  // Text search charges the request for each value it reads, so it runs only on records that
  // passed the tests above.
  if (text_ && !text_->matches(r.data)) return false;
  *distance = 0;
  if (area_ != Area::None && !inArea(r.data, distance)) return false;
  return true;
}

// The SQL engine passes rank 0 here and numbers the matches after sorting them by sequence number.
// hasSortValue separates a missing field from one that holds null, which counts as present.
ContentQuery::Match ContentQuery::matchOf(const ContentRecord& r, std::size_t rank,
                                          double distance) const {
  Match m;
  m.rank = rank;
  m.seq = r.seq;
  m.distance = distance;
  if (sortBy_) {
    const auto field = r.data.find(*sortBy_);
    if (field != r.data.end()) {
      m.hasSortValue = true;
      m.sortValue = *field;
    }
  }
  return m;
}

std::pair<std::size_t, std::size_t> ContentQuery::orderPage(std::vector<Match>& matches) const {
  // With 25 matches and pages of 10, page 3 gives the slice 20 to 25, end excluded. Page 4 starts
  // at 30 and gives an empty slice, leaving the matches unsorted.
  const std::size_t offset = (page_ - 1) * max_;
  if (offset >= matches.size()) return {0, 0};
  const std::size_t end = std::min(matches.size(), offset + max_);

  // A total order (ties broken by the base rank) makes a partial sort as stable as a full
  // one while sorting only as far as the requested page.
  auto ordered = [&](const Match& a, const Match& b) {
    if (sortBy_) {
      if (!a.hasSortValue || !b.hasSortValue) {
        if (a.hasSortValue != b.hasSortValue) return a.hasSortValue;  // lacking goes last
      } else {
        const int c = compareFieldValues(a.sortValue, b.sortValue);
        // Only this comparison is reversed for descending order: records lacking the field still
        // go last, and equal values still fall through to the rank, newest first.
        if (c != 0) return descending_ ? c > 0 : c < 0;
      }
    } else if (area_ == Area::Circle && a.distance != b.distance) {
      return a.distance < b.distance;
    }
    return a.rank < b.rank;
  };
  // Otherwise nothing is sorted, so callers must hand over the matches already in rank order.
  if (sortBy_ || area_ == Area::Circle) {
    std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(end),
                      matches.end(), ordered);
  }
  return {offset, end};
}

ContentQuery::Result ContentQuery::run(const std::vector<ContentPtr>& records,
                                       const std::optional<std::string>& viewerUserId) const {
  std::vector<Match> matches;
  // Sorting moves the matches about, so the sequence number leads back to each record; it must be
  // unique within `records`. The pointers refer into `records`, which stays unchanged during the
  // call.
  std::map<std::int64_t, const ContentPtr*> bySeq;
  // Newest first is the base order; every later ordering is stable over it.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    double distance = 0;
    if (!admits(**it, viewerUserId, &distance)) continue;
    // The size before the push is the rank, so the newest admitted record gets 0.
    matches.push_back(matchOf(**it, matches.size(), distance));
    bySeq[(*it)->seq] = &*it;
  }
  Result result;
  result.total = matches.size();
  const auto [offset, end] = orderPage(matches);
  for (std::size_t k = offset; k < end; ++k) result.page.push_back(*bySeq.at(matches[k].seq));
  return result;
}

}  // namespace palvora::emulator
