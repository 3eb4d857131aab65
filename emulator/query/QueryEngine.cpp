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

constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;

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

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto r = std::from_chars(first, last, value);
  if (text.empty() || r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return value;
}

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
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::clamp(s, 0.0, 1.0)));
}

std::optional<GeoPoint> parsePosition(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto lat = parseDecimal(trimmed(text.substr(0, comma)));
  const auto lon = parseDecimal(trimmed(text.substr(comma + 1)));
  if (!lat || !lon) return std::nullopt;
  return GeoPoint{*lat, *lon};
}

std::optional<ContentQuery> ContentQuery::fromParameters(const ParamLookup& param, bool location,
                                                         std::string* error) {
  ContentQuery q;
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
    q.max_ =
        *n < 1 ? kDefaultMax : static_cast<std::size_t>(std::min<std::int64_t>(*n, kLargestMax));
  }
  if (const auto text = param(MC_PAGE)) {
    const auto n = parseInteger(*text);
    if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max()) {
      fail(error, std::string(MC_PAGE) + " must be a whole number, 0 or more");
      return std::nullopt;
    }
    q.page_ = *n == 0 ? 1 : static_cast<std::size_t>(*n);
  }
  q.sortBy_ = param(MC_SORT_BY);
  if (q.sortBy_ && q.sortBy_->empty()) q.sortBy_.reset();
  if (const auto order = param(MC_SORT_ORDER)) {
    if (*order == "descending") {
      q.descending_ = true;
    } else if (*order != "ascending") {
      fail(error, std::string(MC_SORT_ORDER) + " must be \"ascending\" or \"descending\"");
      return std::nullopt;
    }
  }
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
  auto positionOf = [](const Json& value) -> std::optional<GeoPoint> {
    if (!value.is_string()) return std::nullopt;
    return parsePosition(value.get_ref<const std::string&>());
  };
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
  if (viewerUserId && !(r.ownedByUser && r.ownerId == *viewerUserId)) return false;
  if (path_ && !underPath(r.path, *path_)) return false;
  if (contentType_ && r.contentType != *contentType_) return false;
  if (condition_ && !condition_->matches(r.data)) return false;
  if (text_ && !text_->matches(r.data)) return false;
  *distance = 0;
  if (area_ != Area::None && !inArea(r.data, distance)) return false;
  return true;
}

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
        if (c != 0) return descending_ ? c > 0 : c < 0;
      }
    } else if (area_ == Area::Circle && a.distance != b.distance) {
      return a.distance < b.distance;
    }
    return a.rank < b.rank;
  };
  if (sortBy_ || area_ == Area::Circle) {
    std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(end),
                      matches.end(), ordered);
  }
  return {offset, end};
}

ContentQuery::Result ContentQuery::run(const std::vector<ContentPtr>& records,
                                       const std::optional<std::string>& viewerUserId) const {
  std::vector<Match> matches;
  std::map<std::int64_t, const ContentPtr*> bySeq;
  // Newest first is the base order; every later ordering is stable over it.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    double distance = 0;
    if (!admits(**it, viewerUserId, &distance)) continue;
    matches.push_back(matchOf(**it, matches.size(), distance));
    bySeq[(*it)->seq] = &*it;
  }
  Result result;
  result.total = matches.size();
  const auto [offset, end] = orderPage(matches);
  for (std::size_t k = offset; k < end; ++k) result.page.push_back(*bySeq.at(matches[k].seq));
  return result;
}

namespace {

using Op = Condition::Predicate::Op;
using Kind = ConditionValue::Kind;

constexpr const char* kNumericTypes = "('integer', 'real', 'true', 'false')";
// Search texts longer than this are not narrowed in SQL (LIKE patterns have a length limit).
constexpr std::size_t kMaxLikeText = 1000;

bool isScalar(const ConditionValue& v) {
  return v.kind == Kind::Null || v.kind == Kind::Bool || v.kind == Kind::Number ||
         v.kind == Kind::Text;
}

SqlValue bound(const ConditionValue& v) {
  switch (v.kind) {
    case Kind::Bool:
      return std::int64_t{v.boolean ? 1 : 0};
    case Kind::Number:
      if (v.isInteger) return v.integer;
      return v.number;
    case Kind::Text:
      return v.text;
    default:
      return nullptr;
  }
}

const char* sqlOperator(Op op) {
  switch (op) {
    case Op::Gt:
      return ">";
    case Op::Gte:
      return ">=";
    case Op::Lt:
      return "<";
    default:
      return "<=";
  }
}

// The SQL of one condition member's field: its tests become terms over the field's sort key,
// with list elements read by json_each. `exact` is cleared when a term only narrows.
class FieldSql {
 public:
  FieldSql(const std::string& path, bool holdsNonScalars, std::vector<SqlValue>& params)
      : p_(path), k_(sortKeyExpression(path)), lists_(holdsNonScalars), params_(params) {}

  // Looks at every test of the member first: a range bounded on both sides within one kind
  // needs no bound that keeps it inside that kind, and without it the index range is tight.
  void plan(const std::vector<Condition::Predicate>& predicates) {
    for (const auto& p : predicates) {
      const bool above = p.op == Op::Gt || p.op == Op::Gte;
      const bool below = p.op == Op::Lt || p.op == Op::Lte;
      if (!above && !below) continue;
      if (p.operand.kind == Kind::Text) {
        (above ? textAbove_ : textBelow_) = true;
      } else if (below) {
        numberBelow_ = true;
      }
    }
  }

  std::string term(const Condition::Predicate& p, bool& exact) {
    switch (p.op) {
      case Op::Eq:
        if (isScalar(p.operand)) return equals(p.operand);
        exact = false;
        return k_ + " = x''";
      case Op::Ne:
        if (!isScalar(p.operand)) {
          exact = false;
          return "1";
        }
        if (p.operand.kind == Kind::Null) return "NOT " + equals(p.operand);
        if (!lists_) {
          // Absent, or below or above the value: three ranges of the field's index.
          params_.push_back(bound(p.operand));
          params_.push_back(bound(p.operand));
          return "(" + k_ + " IS NULL OR " + k_ + " < ? OR " + k_ + " > ?)";
        }
        return "(" + k_ + " IS NULL OR NOT " + equals(p.operand) + ")";
      case Op::Exists:
        if (!p.operand.boolean) return k_ + " IS NULL";
        // Every key is at least minus infinity: a range the field's index answers, where IS
        // NOT NULL would read every row.
        params_.emplace_back(-std::numeric_limits<double>::infinity());
        return k_ + " >= ?";
      case Op::Regex:
        exact = false;
        return "(" + k_ + " >= '' AND " + k_ + " <= x'')";
      case Op::In:
        return anyOf(p.operand.items, exact);
      case Op::All: {
        if (p.operand.items.empty()) return "0";
        std::string out = "(" + k_ + " IS NOT NULL";
        for (const auto& item : p.operand.items) {
          if (isScalar(item)) {
            out += " AND " + equals(item);
          } else {
            exact = false;
            out += " AND " + k_ + " = x''";
          }
        }
        return out + ")";
      }
      case Op::Gt:
      case Op::Gte:
      case Op::Lt:
      case Op::Lte:
        return range(p.op, p.operand);
    }
    exact = false;
    return "1";
  }

 private:
  // Some element of the field's list satisfies `value <cmp> ?`.
  std::string listHas(const ConditionValue& c, const char* cmp) {
    params_.push_back(bound(c));
    return "(" + k_ + " = x'' AND json_type(data, " + p_ +
           ") = 'array' AND EXISTS (SELECT 1 FROM json_each(data, " + p_ + ") WHERE " +
           (c.kind == Kind::Text ? std::string("type = 'text'")
                                 : std::string("type IN ") + kNumericTypes) +
           " AND value " + cmp + " ?))";
  }

  // The field equals the scalar `c`, or holds a list with an element equal to it. NULL only
  // when the field is absent, so it can be negated where the field is present.
  std::string equals(const ConditionValue& c) {
    if (c.kind == Kind::Null) {
      return "(" + k_ + " IS NULL OR (" + k_ + " = x'' AND (json_type(data, " + p_ +
             ") = 'null' OR (json_type(data, " + p_ +
             ") = 'array' AND EXISTS (SELECT 1 FROM json_each(data, " + p_ +
             ") WHERE type = 'null')))))";
    }
    params_.push_back(bound(c));
    if (!lists_) return k_ + " = ?";
    return "(" + k_ + " = ? OR " + listHas(c, "=") + ")";
  }

  std::string anyOf(const std::vector<ConditionValue>& items, bool& exact) {
    if (items.empty()) return "0";
    bool plain = !lists_;
    for (const auto& item : items) {
      if (!isScalar(item) || item.kind == Kind::Null) plain = false;
    }
    if (plain) {
      // One index lookup per value.
      std::string out = k_ + " IN (";
      for (std::size_t k = 0; k < items.size(); ++k) {
        out += k ? ", ?" : "?";
        params_.push_back(bound(items[k]));
      }
      return out + ")";
    }
    std::string out = "(";
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += " OR ";
      if (isScalar(items[k])) {
        out += equals(items[k]);
      } else {
        exact = false;
        out += k_ + " = x''";
      }
    }
    return out + ")";
  }

  // Numbers sort below texts, texts below the blob of lists and objects: each bound keeps
  // the range inside the operand's own kind.
  std::string range(Op op, const ConditionValue& c) {
    const bool text = c.kind == Kind::Text;
    const bool above = op == Op::Gt || op == Op::Gte;
    params_.push_back(bound(c));
    std::string out = "(" + k_ + " " + sqlOperator(op) + " ?";
    // Lists make each test stand alone, so then every test keeps its kind bound.
    if (above && text && (lists_ || !textBelow_)) out += " AND " + k_ + " < x''";
    if (above && !text && (lists_ || !numberBelow_)) out += " AND " + k_ + " < ''";
    if (!above && text && (lists_ || !textAbove_)) out += " AND " + k_ + " >= ''";
    out += ")";
    if (!lists_) return out;
    return "(" + out + " OR " + listHas(c, sqlOperator(op)) + ")";
  }

  std::string p_;
  std::string k_;
  bool lists_;
  bool numberBelow_ = false;
  bool textAbove_ = false;
  bool textBelow_ = false;
  std::vector<SqlValue>& params_;
};

// A LIKE pattern that every object whose text values contain `text` (ignoring case) matches
// in its stored JSON text; nullopt when there is none short enough. Letters whose case
// partners lie outside ASCII (k and s) and every non-ASCII character match any one
// character; a text with characters JSON escapes is not narrowed.
std::optional<std::string> likePattern(const std::string& text) {
  if (text.size() > kMaxLikeText) return std::nullopt;
  std::string out = "%";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return std::nullopt;
    if (c >= 0x80) {
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (n == 0 || i + n > text.size()) return std::nullopt;
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
      }
      out += '_';
      i += n;
      continue;
    }
    if (c == 'k' || c == 'K' || c == 's' || c == 'S') {
      out += '_';
    } else {
      if (c == '%' || c == '_' || c == '|') out += '|';
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "%";
}

}  // namespace

bool ContentQuery::areaSql(const std::string& app, std::string* sql,
                           std::vector<SqlValue>* values) const {
  std::string field;
  if (fieldName_) {
    // Positions are kept for the fields a search without a field name reads.
    if (!endsWith(*fieldName_, MC_LOCATION_FIELD_SUFFIX)) return false;
    field = " AND field = ?";
  }
  auto addField = [&] {
    if (fieldName_) values->emplace_back(*fieldName_);
  };
  if (area_ == Area::Box) {
    *sql =
        "SELECT seq FROM content_positions WHERE app = ? AND odd IN (0, 1) AND lat BETWEEN ? "
        "AND ? AND lon BETWEEN ? AND ?" +
        field;
    values->insert(values->end(),
                   {app, low_.latitude, high_.latitude, low_.longitude, high_.longitude});
    addField();
    return true;
  }
  // A circle: every point within the distance lies within that angle of latitude of the
  // centre and, unless the circle holds a pole, within asin(sin r / cos lat) of longitude.
  // A small margin covers rounding; positions outside the usual ranges are always read.
  if (!(std::fabs(centre_.latitude) <= 90)) return false;
  constexpr double kDeg = 180.0 / kPi;
  const double r = distanceKm_ / kEarthRadiusKm;
  const double dLat = r * kDeg * (1 + 1e-9) + 1e-9;
  const double latLow = centre_.latitude - dLat;
  const double latHigh = centre_.latitude + dLat;
  std::string lon;
  std::vector<SqlValue> lonValues;
  if (latLow > -90 && latHigh < 90 && r < kPi / 2) {
    const double s = std::sin(r) / std::cos(centre_.latitude / kDeg);
    if (s < 1) {
      const double dLon = std::asin(s) * kDeg * (1 + 1e-9) + 1e-9;
      const double c = std::remainder(centre_.longitude, 360.0);
      const double lo = c - dLon;
      const double hi = c + dLon;
      lon = " AND (lon BETWEEN ? AND ? OR lon BETWEEN ? AND ?)";
      if (lo < -180) {
        lonValues = {lo + 360, 180.0, -180.0, hi};
      } else if (hi > 180) {
        lonValues = {lo, 180.0, -180.0, hi - 360};
      } else {
        lonValues = {lo, hi, lo, hi};
      }
    }
  }
  *sql = "SELECT seq FROM content_positions WHERE app = ? AND odd = 0 AND lat BETWEEN ? AND ?" +
         lon + field + " UNION ALL SELECT seq FROM content_positions WHERE app = ? AND odd = 1" +
         field;
  values->insert(values->end(), {app, std::max(latLow, -90.0), std::min(latHigh, 90.0)});
  values->insert(values->end(), lonValues.begin(), lonValues.end());
  addField();
  values->emplace_back(app);
  addField();
  return true;
}

ContentQuery::Result ContentQuery::run(ContentRepository& repository, const std::string& app,
                                       const std::optional<std::string>& viewerUserId) const {
  // The application is written into the statement (it is the emulator's own site id, never
  // a request's text), so the planner sees which application's partial indexes apply; a
  // bound value would make SQLite prepare the statement again on every run.
  const std::string appIs = "app = " + sqlLiteral(app);
  std::string where = appIs;
  std::vector<SqlValue> params;
  if (viewerUserId) {
    // The user's own objects, by the index of what users own.
    where += " AND owned_by_user = 1 AND owner_id = ?";
    params.emplace_back(*viewerUserId);
  }
  // The folder and the content type are tested inside the read, which first asks whether
  // every object of the application passes them (see runRead).
  std::optional<std::string> folder;
  if (path_ && !path_->empty() && *path_ != "/") {
    folder = *path_;
    if (folder->back() == '/') folder->pop_back();
  }

  bool exact = true;
  if (text_) {
    exact = false;
    if (const auto pattern = likePattern(text_->text())) {
      where += " AND data LIKE ? ESCAPE '|'";
      params.emplace_back(*pattern);
    }
  }
  if (area_ != Area::None) {
    exact = false;
    std::string area;
    std::vector<SqlValue> values;
    if (areaSql(app, &area, &values)) {
      where += " AND seq IN (" + area + ")";
      params.insert(params.end(), values.begin(), values.end());
    }
  }

  // The indexes of the fields tested and sorted by are made first, outside the read (making
  // one writes); a field without a JSON path is tested in memory only.
  std::vector<std::optional<ClauseField>> clauseFields;
  if (condition_) {
    for (const auto& clause : condition_->clauses()) {
      auto path = jsonPathLiteral(clause.field);
      if (!path) {
        clauseFields.emplace_back();
        continue;
      }
      auto index = repository.indexes().use(app, clause.field, *path);
      clauseFields.push_back(ClauseField{std::move(*path), std::move(index)});
    }
  }
  std::optional<std::string> sortKey;
  std::optional<std::string> sortIndex;
  if (sortBy_) {
    const auto path = jsonPathLiteral(*sortBy_);
    if (path) {
      sortIndex = repository.indexes().use(app, *sortBy_, *path);
      sortKey = sortKeyExpression(*path);
    } else {
      exact = false;
    }
  }
  repository.indexes().searched();

  Result result;
  // Every statement below sees one state of the data.
  repository.store().read([&](Store::Reader& reader) {
    result = runRead(reader, app, viewerUserId, folder, std::move(where), std::move(params), exact,
                     clauseFields, SortKey{sortKey, sortIndex});
  });
  return result;
}

ContentQuery::Result ContentQuery::runRead(
    Store::Reader& reader, const std::string& app, const std::optional<std::string>& viewerUserId,
    const std::optional<std::string>& folder, std::string where, std::vector<SqlValue> params,
    bool exact, const std::vector<std::optional<ClauseField>>& fields, const SortKey& sort) const {
  const std::string appIs = "app = " + sqlLiteral(app);
  // A content type or folder that every object the application has held shares (the side
  // tables record each one ever written) tests nothing: left out, the search and its count
  // read the indexes alone.
  if (contentType_ &&
      reader.queryInteger("SELECT 1 FROM content_kinds WHERE app = ? AND content_type <> ? LIMIT 1",
                          {app, *contentType_})) {
    where += " AND content_type = ?";
    params.emplace_back(*contentType_);
  } else if (contentType_ &&
             !reader.queryInteger("SELECT 1 FROM content_kinds WHERE app = ? LIMIT 1", {app})) {
    return Result{};  // no object at all
  }
  if (folder) {
    // Objects under p have the parent p or one starting "p/"; any other parent keeps the test.
    const std::string below = *folder + "/";
    const std::string after = *folder + "0";
    if (reader.queryInteger("SELECT 1 FROM content_parents WHERE app = ?1 AND (parent < ?2 OR "
                            "(parent > ?2 AND parent < ?3) OR parent >= ?4) LIMIT 1",
                            {app, *folder, below, after})) {
      // Every path that starts with p + "/" and is longer: "p/" < path < "p0". With a
      // condition or a sort the '+' keeps the planner on the field's index (a folder hardly
      // ever narrows as much); alone, the (application, path) index answers it.
      const bool alone = !sortBy_ && !(condition_ && condition_->size() > 0) && !viewerUserId;
      where += alone ? " AND path > ? AND path < ?" : " AND +path > ? AND +path < ?";
      params.emplace_back(below);
      params.emplace_back(after);
    }
  }
  // The condition. Objects with values SQLite reads inexactly pass the SQL terms of the
  // condition and are decided in memory.
  std::string fieldTerms;
  std::vector<SqlValue> fieldParams;
  const bool inexactRows =
      (condition_ && condition_->size() > 0) || sortBy_
          ? reader.queryInteger("SELECT 1 FROM content_inexact WHERE app = ? LIMIT 1", {app})
                .has_value()
          : false;
  if (inexactRows) exact = false;
  if (condition_) {
    std::size_t k = 0;
    for (const auto& clause : condition_->clauses()) {
      const auto& clauseField = fields[k++];
      if (!clauseField) {
        exact = false;  // tested in memory only
        continue;
      }
      const std::string& path = clauseField->path;
      const std::optional<std::string>& index = clauseField->index;
      const std::string key = sortKeyExpression(path);
      // Lists (and nulls and objects) in the field need the slower list terms. The probe
      // names the field's index: statistics of a field every object shares would otherwise
      // make the planner read the whole table for it.
      const std::string probe = " WHERE " + appIs + " AND " + key + " = x'' LIMIT 1";
      bool lists = false;
      try {
        lists = reader
                    .queryInteger("SELECT 1 FROM contents" +
                                  (index ? " INDEXED BY " + *index : std::string()) + probe)
                    .has_value();
      } catch (const StoreError&) {
        lists = reader.queryInteger("SELECT 1 FROM contents" + probe).has_value();
      }
      FieldSql field(path, lists, fieldParams);
      field.plan(clause.predicates);
      for (const auto& predicate : clause.predicates) {
        fieldTerms += " AND " + field.term(predicate, exact);
      }
    }
  }
  if (!fieldTerms.empty()) {
    if (inexactRows) {
      where +=
          " AND ((1" + fieldTerms + ") OR seq IN (SELECT seq FROM content_inexact WHERE app = ?))";
      fieldParams.emplace_back(app);
    } else {
      where += fieldTerms;
    }
    params.insert(params.end(), fieldParams.begin(), fieldParams.end());
  }
  if (exact) {
    // A condition on one field is driven by that field's index (see runInSql).
    std::optional<std::string> driver;
    if (condition_ && condition_->size() == 1 && fields.size() == 1 && fields[0]) {
      driver = fields[0]->index;
    }
    return runInSql(reader, app, where == appIs, where, params, sort, driver);
  }

  // SQL narrowed the rows; each is decided in memory, keeping only what the ordering needs,
  // and the page is read again by sequence number. The rows come in whatever order the
  // planner finds cheapest (an area's positions, say) and are put newest first here.
  std::vector<Match> matches;
  ContentRepository::scan(
      reader,
      std::string("SELECT ") + ContentRepository::kColumns + " FROM contents WHERE " + where,
      params, [&](ContentRecord&& r) {
        double distance = 0;
        if (admits(r, viewerUserId, &distance)) matches.push_back(matchOf(r, 0, distance));
      });
  std::sort(matches.begin(), matches.end(),
            [](const Match& a, const Match& b) { return a.seq > b.seq; });
  for (std::size_t k = 0; k < matches.size(); ++k) matches[k].rank = k;
  Result result;
  result.total = matches.size();
  const auto [offset, end] = orderPage(matches);
  for (std::size_t k = offset; k < end; ++k) {
    ContentRepository::scan(
        reader,
        std::string("SELECT ") + ContentRepository::kColumns + " FROM contents WHERE seq = ?",
        {matches[k].seq}, [&](ContentRecord&& r) {
          result.page.push_back(std::make_shared<ContentRecord>(std::move(r)));
        });
  }
  return result;
}

namespace {

// Runs `statement(hint)` with the index hint " INDEXED BY <index>", or with none when there is
// no index or the hinted statement fails (the index went with a reset meanwhile).
template <class Statement>
auto hinted(const std::optional<std::string>& index, const Statement& statement) {
  if (index) {
    try {
      return statement(" INDEXED BY " + *index);
    } catch (const StoreError&) {
    }
  }
  return statement(std::string());
}

}  // namespace

ContentQuery::Result ContentQuery::runInSql(Store::Reader& reader, const std::string& app,
                                            bool wholeApp, const std::string& where,
                                            const std::vector<SqlValue>& params,
                                            const SortKey& sort,
                                            const std::optional<std::string>& driver) const {
  Result result;
  const auto offset = static_cast<std::int64_t>((page_ - 1) * max_);
  const auto limit = static_cast<std::int64_t>(max_);
  auto with = [&](std::vector<SqlValue> extra) {
    std::vector<SqlValue> all = params;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  auto collect = [&](ContentRecord&& r) {
    result.page.push_back(std::make_shared<ContentRecord>(std::move(r)));
  };
  auto select = [&](const std::string& hint) {
    return std::string("SELECT ") + ContentRepository::kColumns + " FROM contents" + hint +
           " WHERE " + where;
  };
  auto countWhere = [&](const std::string& terms, const std::vector<SqlValue>& values,
                        const std::optional<std::string>& index) {
    return hinted(index, [&](const std::string& hint) {
      return static_cast<std::size_t>(
          reader.queryInteger("SELECT COUNT(*) FROM contents" + hint + " WHERE " + terms, values)
              .value_or(0));
    });
  };
  auto countAll = [&] {
    // Every object of the application: when it is the only one with objects, the table's
    // count (which SQLite takes from the pages without reading rows) is the answer.
    if (wholeApp &&
        !reader.queryInteger("SELECT 1 FROM contents WHERE app < ?1 OR app > ?1 LIMIT 1", {app})) {
      result.total = static_cast<std::size_t>(
          reader.queryInteger("SELECT COUNT(*) FROM contents").value_or(0));
    } else {
      result.total = countWhere(where, params, driver);
    }
  };
  // The application's objects, as the planner's statistics last counted them (0: unknown).
  auto objects = [&]() -> double {
    try {
      double n = 0;
      reader.exec(
          "SELECT stat FROM sqlite_stat1 WHERE tbl = 'contents' AND idx = 'contents_app_seq'", {},
          [&](const Row& row) {
            const std::string stat = row.text(0);
            const auto blank = stat.find(' ');
            if (blank != std::string::npos) n = std::atof(stat.c_str() + blank + 1);
          });
      return n;
    } catch (const StoreError&) {
      return 0;
    }
  };
  // Whether the page is cheaper from the matches the condition's index holds (`total` of them)
  // than from reading objects in the page's order until it is full: about (offset + limit)
  // times objects / total rows, each read and tested, where an index entry costs a fraction of
  // a row (`entryCost`).
  auto fromMatches = [&](double entryCost) {
    const double n = objects();
    if (n <= 0 || result.total == 0) return true;
    const double t = static_cast<double>(result.total);
    return t * entryCost < static_cast<double>(offset + limit) * n / t;
  };

  if (!sort.key) {
    if (!driver) {
      // The page and one row past it: when that row is not there and the page is not empty
      // (or is the first), the total follows from the page and the count is not needed.
      const std::size_t rows =
          ContentRepository::scan(reader, select("") + " ORDER BY seq DESC LIMIT ? OFFSET ?",
                                  with({limit + 1, offset}), collect, max_);
      if (rows <= max_ && (rows > 0 || offset == 0)) {
        result.total = static_cast<std::size_t>(offset) + rows;
      } else {
        countAll();
      }
      return result;
    }
    // The count reads the field's index alone; it then tells which way the page is cheaper:
    // the matches' sequence numbers from that index (no rows read) and then their rows, or
    // the objects newest first until the page is full.
    countAll();
    if (offset >= static_cast<std::int64_t>(result.total)) return result;
    if (fromMatches(1.0 / 25)) {
      std::vector<std::int64_t> seqs;
      hinted(driver, [&](const std::string& hint) {
        seqs.clear();
        reader.exec("SELECT seq FROM contents" + hint + " WHERE " + where +
                        " ORDER BY seq DESC LIMIT ? OFFSET ?",
                    with({limit, offset}), [&](const Row& row) { seqs.push_back(row.integer(0)); });
        return 0;
      });
      for (const auto seq : seqs) {
        ContentRepository::scan(
            reader,
            std::string("SELECT ") + ContentRepository::kColumns + " FROM contents WHERE seq = ?",
            {seq}, collect);
      }
    } else {
      hinted(std::optional<std::string>("contents_app_seq"), [&](const std::string& hint) {
        result.page.clear();
        return ContentRepository::scan(reader, select(hint) + " ORDER BY seq DESC LIMIT ? OFFSET ?",
                                       with({limit, offset}), collect);
      });
    }
    return result;
  }

  const std::string& key = *sort.key;
  countAll();
  if (offset >= static_cast<std::int64_t>(result.total)) return result;
  // Those without the field, from the sort field's index (its NULL entries): usually none.
  const std::size_t lacking = countWhere(where + " AND " + key + " IS NULL", params, sort.index);
  const auto withKey = static_cast<std::int64_t>(result.total - std::min(lacking, result.total));
  // Objects with the field, by its key (ties newest first), then those without it. Every key
  // is at least minus infinity (numbers, then texts, then blobs): as a range, "has the field"
  // reads the field's index, where IS NOT NULL reads every row.
  if (offset < withKey) {
    // A condition on another field: from its matches (each row read for its sort key) when
    // they are few, otherwise along the sort field's index until the page is full.
    const std::optional<std::string> index = !condition_ || condition_->size() == 0 ? sort.index
                                             : driver && driver != sort.index
                                                 ? (fromMatches(1.0) ? driver : sort.index)
                                                 : std::nullopt;
    hinted(index, [&](const std::string& hint) {
      result.page.clear();
      return ContentRepository::scan(
          reader,
          select(hint) + " AND " + key + " >= ? ORDER BY " + key +
              (descending_ ? " DESC" : " ASC") + ", seq DESC LIMIT ? OFFSET ?",
          with({-std::numeric_limits<double>::infinity(), limit, offset}), collect);
    });
  }
  const auto got = static_cast<std::int64_t>(result.page.size());
  if (got < limit && lacking > 0) {
    hinted(sort.index, [&](const std::string& hint) {
      result.page.resize(static_cast<std::size_t>(got));
      return ContentRepository::scan(
          reader, select(hint) + " AND " + key + " IS NULL ORDER BY seq DESC LIMIT ? OFFSET ?",
          with({limit - got, std::max<std::int64_t>(0, offset - withKey)}), collect);
    });
  }
  return result;
}

}  // namespace palvora::emulator
