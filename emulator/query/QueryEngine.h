// Content search over an application's records: the condition, free text, circle and box
// areas, visibility by caller, sort order and paging, read from a request's parameters.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/Condition.h"
#include "stores/ContentRepository.h"

namespace palvora::emulator {

// A request parameter by name; nullopt when the request has none.
using ParamLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct GeoPoint {
  double latitude = 0;
  double longitude = 0;
};

// Great-circle distance in kilometres (haversine on a sphere of the Earth's mean radius).
double greatCircleKm(GeoPoint a, GeoPoint b);
// A stored position text "lat,lon" (blanks around the numbers allowed); nullopt otherwise.
std::optional<GeoPoint> parsePosition(std::string_view text);

class ContentQuery {
 public:
  static constexpr int kDefaultMax = 10;
  static constexpr int kLargestMax = 1000;

  // Reads "path", "contentType", "customCondition", "searchText", "max", "page", "sortBy" and
  // "sortOrder"; with `location` also "searchType", "distance", "latitude", "longitude" and
  // "fieldName". A malformed condition or number gives nullopt and a message.
  static std::optional<ContentQuery> fromParameters(const ParamLookup& param, bool location,
                                                    std::string* error);

  struct Result {
    std::vector<ContentPtr> page;  // the requested page, in order
    std::size_t total = 0;         // every match, on all pages
  };

  // Answers the search from the stored objects of `app`. With `viewerUserId` only that
  // user's objects are seen; without it (the application's key), all of them.
  //
  // The SQL engine (SqlEngine.cpp): when SQL can express every part exactly, the count comes
  // from an index and the page from whichever index reads less; otherwise SQL narrows the
  // rows and the rest is decided in memory, one row at a time, exactly as `run` over records
  // does. Either way the result is the same as `run` over `repository.snapshot(app)`.
  Result run(ContentRepository& repository, const std::string& app,
             const std::optional<std::string>& viewerUserId) const;

  // The reference engine: runs over `records` (one application's, in insertion order),
  // entirely in memory. Tests compare the SQL engine against it.
  Result run(const std::vector<ContentPtr>& records,
             const std::optional<std::string>& viewerUserId) const;

 private:
  enum class Area { None, Circle, Box };

  // A record that passed every test: where it stands in the base order (newest first), its
  // sort value and its distance to a circle's centre.
  struct Match {
    std::size_t rank = 0;
    std::int64_t seq = 0;
    bool hasSortValue = false;
    nlohmann::json sortValue;
    double distance = 0;
  };

  // Whether `r` passes every test; `distance` receives its distance for a circle.
  bool admits(const ContentRecord& r, const std::optional<std::string>& viewerUserId,
              double* distance) const;
  Match matchOf(const ContentRecord& r, std::size_t rank, double distance) const;
  // Orders the matches as far as the requested page and returns that page's slice.
  std::pair<std::size_t, std::size_t> orderPage(std::vector<Match>& matches) const;
  // Where the positions that may lie in the area are; nullopt when the area cannot be
  // narrowed in SQL.
  std::optional<PositionArea> positionArea() const;
  // A condition clause's field as SQL reads it: its JSON path and its index, when it has one.
  struct ClauseField {
    std::string path;
    std::optional<std::string> index;
  };
  // The sort field's key expression and its index (either may be missing).
  struct SortKey {
    std::optional<std::string> key;
    std::optional<std::string> index;
  };
  // The statements of a search on one read: `filter` holds the terms of everything but the
  // folder, the content type and the condition, `fields` each of the condition's clauses'
  // field (nullopt: tested in memory only).
  Result runRead(ContentRepository::Read& read, const std::string& app,
                 const std::optional<std::string>& viewerUserId,
                 const std::optional<std::string>& folder, ContentFilter filter, bool exact,
                 const std::vector<std::optional<ClauseField>>& fields, const SortKey& sort) const;
  // The SQL path when SQL decides everything. `wholeApp`: `filter` holds no term but the
  // application's; `driver`: the index of the condition's one field, if it has one.
  Result runInSql(ContentRepository::Read& read, const std::string& app, bool wholeApp,
                  const ContentFilter& filter, const SortKey& sort,
                  const std::optional<std::string>& driver) const;

  // Whether the record's position (or, without a field name, any of its positions) lies in
  // the area; `distance` receives the smallest distance to a circle's centre.
  bool inArea(const nlohmann::json& data, double* distance) const;
  bool pointInArea(GeoPoint point, double* distance) const;

  std::optional<std::string> path_;
  std::optional<std::string> contentType_;
  std::optional<Condition> condition_;
  std::optional<TextSearch> text_;
  std::optional<std::string> sortBy_;
  bool descending_ = false;
  std::size_t max_ = kDefaultMax;
  std::size_t page_ = 1;  // counted from 1

  Area area_ = Area::None;
  GeoPoint centre_;
  double distanceKm_ = 0;
  GeoPoint low_;   // box: smaller latitude and longitude
  GeoPoint high_;  // box: larger latitude and longitude
  std::optional<std::string> fieldName_;
};

}  // namespace palvora::emulator
