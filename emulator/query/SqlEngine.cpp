// The SQL engine of content search: a ContentQuery compiled into SQL over the stored
// objects (the condition's tests as terms over each field's sort key, free text as a LIKE
// narrowing, areas through the positions table) and the plan that answers it, the count
// first and then the page along whichever index reads less. What SQL cannot decide exactly
// is decided in memory by the reference engine's own tests (ContentQuery::admits).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/Protocol.h"
#include "query/QueryEngine.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace {

using Op = Condition::Predicate::Op;
using Kind = ConditionValue::Kind;

constexpr const char* kNumericTypes = "('integer', 'real', 'true', 'false')";
// A LIKE costs up to its pattern's length for each byte it reads, so at most this many of the
// search text's first characters narrow the rows in SQL (an object that holds the text holds
// them too); the whole text is then matched in memory, in one pass.
constexpr std::size_t kLikeCharacters = 16;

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
// in its stored JSON text, from the text's first kLikeCharacters characters; nullopt when
// there is none. Letters whose case partners lie outside ASCII (k and s) and every non-ASCII
// character match any one character; a text with characters JSON escapes is not narrowed.
std::optional<std::string> likePattern(const std::string& text) {
  std::string out = "%";
  for (std::size_t i = 0, characters = 0; i < text.size() && characters < kLikeCharacters;
       ++characters) {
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

std::optional<PositionArea> ContentQuery::positionArea() const {
  PositionArea area;
  if (fieldName_) {
    // Positions are kept for the fields a search without a field name reads.
    if (!endsWith(*fieldName_, MC_LOCATION_FIELD_SUFFIX)) return std::nullopt;
    area.field = *fieldName_;
  }
  if (area_ == Area::Box) {
    area.box = true;
    area.latLow = low_.latitude;
    area.latHigh = high_.latitude;
    area.longitudes = {{low_.longitude, high_.longitude}};
    return area;
  }
  // A circle: every point within the distance lies within that angle of latitude of the
  // centre and, unless the circle holds a pole, within asin(sin r / cos lat) of longitude.
  // A small margin covers rounding; positions outside the usual ranges are always read.
  if (!(std::fabs(centre_.latitude) <= 90)) return std::nullopt;
  constexpr double kDeg = 180.0 / kPi;
  const double r = distanceKm_ / kEarthRadiusKm;
  const double dLat = r * kDeg * (1 + 1e-9) + 1e-9;
  const double latLow = centre_.latitude - dLat;
  const double latHigh = centre_.latitude + dLat;
  if (latLow > -90 && latHigh < 90 && r < kPi / 2) {
    const double s = std::sin(r) / std::cos(centre_.latitude / kDeg);
    if (s < 1) {
      const double dLon = std::asin(s) * kDeg * (1 + 1e-9) + 1e-9;
      const double c = std::remainder(centre_.longitude, 360.0);
      const double lo = c - dLon;
      const double hi = c + dLon;
      if (lo < -180) {
        area.longitudes = {{lo + 360, 180.0}, {-180.0, hi}};
      } else if (hi > 180) {
        area.longitudes = {{lo, 180.0}, {-180.0, hi - 360}};
      } else {
        area.longitudes = {{lo, hi}};
      }
    }
  }
  area.latLow = std::max(latLow, -90.0);
  area.latHigh = std::min(latHigh, 90.0);
  return area;
}

ContentQuery::Result ContentQuery::run(ContentRepository& repository, const std::string& app,
                                       const std::optional<std::string>& viewerUserId) const {
  ContentFilter filter = ContentRepository::ofApplication(app);
  if (viewerUserId) {
    // The user's own objects, by the index of what users own.
    filter.add("owned_by_user = 1 AND owner_id = ?", {*viewerUserId});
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
      filter.add("data LIKE ? ESCAPE '|'", {*pattern});
    }
  }
  if (area_ != Area::None) {
    exact = false;
    if (const auto area = positionArea()) {
      const ContentFilter positions = ContentRepository::positionsIn(app, *area);
      filter.add(positions.terms, positions.values);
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
  SortKey sort;
  if (sortBy_) {
    const auto path = jsonPathLiteral(*sortBy_);
    if (path) {
      sort.index = repository.indexes().use(app, *sortBy_, *path);
      sort.key = sortKeyExpression(*path);
    } else {
      exact = false;
    }
  }
  repository.indexes().searched();

  Result result;
  // Every statement below sees one state of the data.
  repository.read([&](ContentRepository::Read& read) {
    result = runRead(read, app, viewerUserId, folder, std::move(filter), exact, clauseFields, sort);
  });
  return result;
}

ContentQuery::Result ContentQuery::runRead(ContentRepository::Read& read, const std::string& app,
                                           const std::optional<std::string>& viewerUserId,
                                           const std::optional<std::string>& folder,
                                           ContentFilter filter, bool exact,
                                           const std::vector<std::optional<ClauseField>>& fields,
                                           const SortKey& sort) const {
  const bool wholeApp = filter.terms == ContentRepository::ofApplication(app).terms;
  bool onlyApp = wholeApp;
  // A content type or folder that every object the application has held shares tests
  // nothing: left out, the search and its count read the indexes alone.
  if (contentType_) {
    if (!read.heldObjects(app)) return Result{};
    if (!read.everyObjectHasType(app, *contentType_)) {
      filter.add("content_type = ?", {*contentType_});
      onlyApp = false;
    }
  }
  if (folder && !read.everyObjectUnder(app, *folder)) {
    // Every path that starts with p + "/" and is longer: "p/" < path < "p0". With a condition
    // or a sort the '+' keeps the planner on the field's index (a folder hardly ever narrows
    // as much); alone, the (application, path) index answers it.
    const bool alone = !sortBy_ && !(condition_ && condition_->size() > 0) && !viewerUserId;
    filter.add(alone ? "path > ? AND path < ?" : "+path > ? AND +path < ?",
               {*folder + "/", *folder + "0"});
    onlyApp = false;
  }
  // The condition. Objects with values SQLite reads inexactly pass the SQL terms of the
  // condition and are decided in memory.
  std::string fieldTerms;
  std::vector<SqlValue> fieldParams;
  const bool inexactRows =
      ((condition_ && condition_->size() > 0) || sortBy_) && read.holdsInexactValues(app);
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
      const std::string key = sortKeyExpression(path);
      // Lists (and nulls and objects) in the field need the slower list terms. The probe
      // names the field's index: statistics of a field every object shares would otherwise
      // make the planner read the whole table for it.
      ContentFilter probe = ContentRepository::ofApplication(app).by(clauseField->index);
      probe.add(SearchIndexes::kIndexedTerm);
      probe.add(key + " = x''");
      FieldSql field(path, read.exists(probe), fieldParams);
      field.plan(clause.predicates);
      for (const auto& predicate : clause.predicates) {
        fieldTerms += " AND " + field.term(predicate, exact);
      }
    }
  }
  if (!fieldTerms.empty()) {
    onlyApp = false;
    // The fields' indexes hold the objects marked searchable (every one a search can see: it
    // caught up first); the term lets the planner read by them.
    filter.add(SearchIndexes::kIndexedTerm);
    if (inexactRows) {
      const ContentFilter inexact = ContentRepository::inexactObjects(app);
      fieldParams.insert(fieldParams.end(), inexact.values.begin(), inexact.values.end());
      filter.add("((1" + fieldTerms + ") OR " + inexact.terms + ")", fieldParams);
    } else {
      filter.add(fieldTerms.substr(5), fieldParams);  // without the leading " AND "
    }
  }
  if (exact) {
    // A condition on one field is driven by that field's index (see runInSql).
    std::optional<std::string> driver;
    if (condition_ && condition_->size() == 1 && fields.size() == 1 && fields[0]) {
      driver = fields[0]->index;
    }
    return runInSql(read, app, onlyApp && wholeApp, filter, sort, driver);
  }

  // SQL narrowed the rows; each is decided in memory, keeping only what the ordering needs,
  // and the page is read again by sequence number. The rows come in whatever order the
  // planner finds cheapest (an area's positions, say) and are put newest first here.
  std::vector<Match> matches;
  read.each(filter, [&](ContentRecord&& r) {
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
    if (auto record = read.bySeq(matches[k].seq)) result.page.push_back(std::move(record));
  }
  return result;
}

ContentQuery::Result ContentQuery::runInSql(ContentRepository::Read& read, const std::string& app,
                                            bool wholeApp, const ContentFilter& filter,
                                            const SortKey& sort,
                                            const std::optional<std::string>& driver) const {
  Result result;
  const auto offset = static_cast<std::int64_t>((page_ - 1) * max_);
  const auto limit = static_cast<std::int64_t>(max_);
  auto collect = [&](ContentRecord&& r) {
    result.page.push_back(std::make_shared<ContentRecord>(std::move(r)));
  };
  auto countAll = [&] {
    result.total = wholeApp ? read.countApplication(app, filter) : read.count(filter.by(driver));
  };
  // Whether the page is cheaper from the matches the condition's index holds (`total` of them)
  // than from reading objects in the page's order until it is full: about (offset + limit)
  // times objects / total rows, each read and tested, where an index entry costs a fraction of
  // a row (`entryCost`).
  auto fromMatches = [&](double entryCost) {
    const double n = read.storedObjects();
    if (n <= 0 || result.total == 0) return true;
    const double t = static_cast<double>(result.total);
    return t * entryCost < static_cast<double>(offset + limit) * n / t;
  };

  if (!sort.key) {
    if (!driver) {
      // The page and one row past it: when that row is not there and the page is not empty
      // (or is the first), the total follows from the page and the count is not needed.
      const std::size_t rows = read.page(filter, ContentOrder{}, offset, limit + 1, collect, max_);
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
      for (const auto seq : read.newest(filter.by(driver), offset, limit)) {
        if (auto record = read.bySeq(seq)) result.page.push_back(std::move(record));
      }
    } else {
      read.page(filter.by("contents_app_seq"), ContentOrder{}, offset, limit, collect);
    }
    return result;
  }

  const std::string& key = *sort.key;
  countAll();
  if (offset >= static_cast<std::int64_t>(result.total)) return result;
  // Those without the field, from the sort field's index (its NULL entries): usually none.
  ContentFilter lacking = filter.by(sort.index);
  lacking.add(SearchIndexes::kIndexedTerm);
  lacking.add(key + " IS NULL");
  const std::size_t lackingCount = read.count(lacking);
  const auto withKey =
      static_cast<std::int64_t>(result.total - std::min(lackingCount, result.total));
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
    ContentFilter having = filter.by(index);
    having.add(SearchIndexes::kIndexedTerm);
    having.add(key + " >= ?", {-std::numeric_limits<double>::infinity()});
    read.page(having, ContentOrder{key, descending_}, offset, limit, collect);
  }
  const auto got = static_cast<std::int64_t>(result.page.size());
  if (got < limit && lackingCount > 0) {
    read.page(lacking, ContentOrder{}, std::max<std::int64_t>(0, offset - withKey), limit - got,
              collect);
  }
  return result;
}

}  // namespace palvora::emulator
