/// @file
/// The query object: conditions over the content objects of one object name, free text,
/// paging and sort order, and the operations that run it (search, get, count, location
/// search, user search).
///
/// Threads: one query object is used by one thread at a time; an operation in flight (its
/// background forms included) owns the query until it has delivered. Different queries may run
/// from different threads at once. whereOwnerEqual and whereEqualWithKey with a user switch the
/// process-wide current token (see PalvoraClient).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraGeoLocation.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"
#include "palvora/PalvoraUser.h"

PALVORA_API_BEGIN

/// A condition value: a text, or a number (integers, floating point; a boolean is 1 or 0).
class PalvoraQueryValue {
 public:
  ///@{
  /// A text value (quoted in the condition).
  PalvoraQueryValue(std::string text) : isText_(true), text_(std::move(text)) {}
  PalvoraQueryValue(const char* text) : isText_(true), text_(text ? text : "") {}
  ///@}
  PalvoraQueryValue(std::nullptr_t) = delete;
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  /// An integer (a boolean is 1 or 0).
  PalvoraQueryValue(T number) : isText_(false), text_(std::to_string(number)) {}
  /// A floating-point number.
  PalvoraQueryValue(double number);

  /// True for a text, false for a number.
  bool isText() const { return isText_; }
  /// False for a NaN or an infinity: a condition cannot carry them (the query then fails).
  bool isFinite() const { return isFinite_; }
  /// The text itself, or the number's decimal form (2.5 -> "2.5", 1990.0 -> "1990").
  const std::string& text() const { return text_; }

 private:
  bool isText_;
  bool isFinite_ = true;
  std::string text_;
};

/// A query over the content objects of one object name, and the operations that run it.
///
/// Conditions added with the `where...` setters all hold at once. Pages are numbered as the
/// service numbers them (see setPage); circle distances are in kilometres.
/// \code
/// auto query = PalvoraService::initWithName("Book");
/// query->whereEqualWithKey("author", "Ann Example");
/// query->whereGreatherThanWithKey("year", 1990);
/// query->setSortBy(std::string("year"));
/// std::optional<PalvoraError> error;
/// if (auto books = query->search(&error)) {
///   for (const auto& book : *books) std::cout << *book->getString("title") << "\n";
/// }
/// std::int64_t total = query->count(&error);
/// auto near = query->circleSearchWithStartLocation(
///     PalvoraGeoLocation::initWithLatitude(41.0, 29.0), 10.0 /* km */, std::string("shop"), &error);
/// \endcode
/// whereMatchesWithKey writes its pattern as given, so the caller quotes it:
/// `query->whereMatchesWithKey("title", "\"^Har.*n$\"")` (a double-quoted text, whose `"` and `\`
/// are escaped with a backslash) or `"/^har/i"` (a /pattern/ with flags). whereStartsWithWithKey
/// and whereEndsWithWithKey quote and escape for the caller and match their text literally.
class PalvoraService : public std::enable_shared_from_this<PalvoraService> {
 public:
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;
  /// Content objects, in the order the service gave them.
  using ContentList = std::vector<std::shared_ptr<PalvoraContent>>;
  /// User accounts, in the order the service gave them.
  using UserList = std::vector<std::shared_ptr<PalvoraUser>>;

  PalvoraService() = default;
  virtual ~PalvoraService() = default;
  /// A query over `name`: max 10, page 0, ascending, no conditions, every other field absent.
  static std::shared_ptr<PalvoraService> initWithName(const std::string& name);

  ///@{
  /// The object name the query searches.
  const std::string& objectName() const { return objectName_; }
  void setObjectName(std::string value) { objectName_ = std::move(value); }
  ///@}
  ///@{
  /// The recorded entry conditions, in order (the live list).
  std::vector<std::string>& queries() { return queries_; }
  const std::vector<std::string>& queries() const { return queries_; }
  ///@}
  /// Replacing the entries also drops the refusal of an entry condition (see refusal()).
  void setQueries(std::vector<std::string> value) {
    queries_ = std::move(value);
    entryRefusal_.reset();
  }
  ///@{
  /// Range conditions: one combined text per field, newest range first (the live map).
  std::map<std::string, std::string>& conditionalMap() { return conditionalMap_; }
  const std::map<std::string, std::string>& conditionalMap() const { return conditionalMap_; }
  void setConditionalMap(std::map<std::string, std::string> value) {
    conditionalMap_ = std::move(value);
    rangeRefusal_.reset();
  }
  ///@}
  ///@{
  /// The free-text search, absent when none.
  const Text& searchText() const { return searchText_; }
  void setSearchText(Text value) { searchText_ = std::move(value); }
  ///@}
  /// Replaces the search text (it does not append).
  void addSearchText(Text value) { searchText_ = std::move(value); }
  ///@{
  /// The location search type the last location search used.
  const Text& searchType() const { return searchType_; }
  void setSearchType(Text value) { searchType_ = std::move(value); }
  ///@}
  /// The page size (default 10).
  std::int32_t max() const { return max_; }
  /// Stores n when it is above 0, else 10.
  void setMax(std::int32_t n) { max_ = n > 0 ? n : 10; }
  /// The page number. The service counts pages from 1: 0 (the default, not sent) and 1 both
  /// ask for the first page and 2 for the second, so page through 1, 2, 3 (not 0, 1, 2).
  std::int32_t page() const { return page_; }
  /// Stores n when it is 0 or above, else 0 (see page() for the numbering).
  void setPage(std::int32_t n) { page_ = n >= 0 ? n : 0; }
  ///@{
  /// The path get reads.
  const Text& path() const { return path_; }
  void setPath(Text value) { path_ = std::move(value); }
  ///@}
  ///@{
  /// The field the results are sorted by, absent for the service's order.
  const Text& sortBy() const { return sortBy_; }
  void setSortBy(Text value) { sortBy_ = std::move(value); }
  ///@}
  ///@{
  /// 0 = ascending, 1 = descending; any other value is ignored and the order kept.
  std::int32_t sortOrder() const { return sortOrder_; }
  void setSortOrder(std::int32_t n) {
    if (n == 0 || n == 1) sortOrder_ = n;
  }
  ///@}
  ///@{
  /// The field location searches read the position from.
  const Text& locationSearchField() const { return locationSearchField_; }
  /// The token of the owner this query names, captured when the owner was named.
  const Text& ownerToken() const { return ownerToken_; }
  void setLocationSearchField(Text value) { locationSearchField_ = std::move(value); }
  ///@}

  ///@{
  /// Owner condition: records nothing; makes the signed-in user's token current until the
  /// next finish of the client.
  void whereOwnerEqual(const std::shared_ptr<PalvoraUser>& user);
  void whereOwnerEqual(const PalvoraUser& user);
  ///@}
  /// Condition operations record one condition each. A field name holding a quote, a double
  /// quote, a backslash or a control character, or a NaN or infinite value, cannot be written
  /// into the condition text: the condition is not recorded, and every run of the query fails
  /// with JSON_PUT_EXCEPTION before anything is sent (see refusal()).
  /// key : value (texts quoted).
  void whereEqualWithKey(const std::string& key, const PalvoraQueryValue& value);
  ///@{
  /// With a user: the owner condition (the key is not used).
  void whereEqualWithKey(const std::string& key, const std::shared_ptr<PalvoraUser>& user);
  void whereEqualWithKey(const std::string& key, const PalvoraUser& user);
  ///@}
  /// key != value.
  void whereNotEqualWithKey(const std::string& key, const PalvoraQueryValue& value);
  /// A range: key > value (combined with the field's other ranges).
  void whereGreatherThanWithKey(const std::string& key, const PalvoraQueryValue& value);
  /// A range: key < value.
  void whereLessThanWithKey(const std::string& key, const PalvoraQueryValue& value);
  /// A range: key >= value.
  void whereGreatherThanOrEqualWithKey(const std::string& key, const PalvoraQueryValue& value);
  /// A range: key <= value.
  void whereLessThanOrEqualWithKey(const std::string& key, const PalvoraQueryValue& value);
  /// The field is present (true) or missing (false).
  void whereExistsWithKey(const std::string& key, bool flag);
  /// The caller's pattern, written as given (the caller supplies any quotes or delimiters).
  void whereMatchesWithKey(const std::string& key, const std::string& regex);
  /// The prefix / suffix is matched literally.
  void whereStartsWithWithKey(const std::string& key, const std::string& prefix);
  /// The text ends with `suffix`, matched literally.
  void whereEndsWithWithKey(const std::string& key, const std::string& suffix);
  /// The value is one of `values`.
  void whereContainedInWithKey(const std::string& key, const std::vector<std::string>& values);
  /// The list holds every one of `values`.
  void whereAllContaintedInWithKey(const std::string& key, const std::vector<std::string>& values);

  /// The first condition that could not be recorded, as the error the query's runs report.
  std::optional<PalvoraError> refusal() const;

  /// The range part of the condition text, absent when no range was recorded.
  std::optional<std::string> createConditionalQueries() const;
  /// The complete content condition text, ending with the object-name member.
  std::string getCustomCondition() const;
  /// The user condition text ("{}" when nothing was recorded).
  std::string getUserCustomCondition() const;

  /// One page of matching content objects; absent on failure.
  std::optional<ContentList> search(std::optional<PalvoraError>* error = nullptr);
  /// The content object at `path`; nullptr on failure (a mapping error comes with the object).
  std::shared_ptr<PalvoraContent> get(std::optional<PalvoraError>* error = nullptr);
  /// The number of matching content objects; 0 on failure.
  std::int64_t count(std::optional<PalvoraError>* error = nullptr);

  /// Objects whose position under the field lies within `distance` kilometres of the start
  /// location.
  std::optional<ContentList> circleSearchWithStartLocation(
      const PalvoraGeoLocation& startLocation, double distance,
      const std::optional<std::string>& locationSearchField,
      std::optional<PalvoraError>* error = nullptr);
  /// Objects whose position under the field lies in the box of two opposite corners.
  std::optional<ContentList> boxSearchWithFirstLocation(
      const PalvoraGeoLocation& firstLocation, const PalvoraGeoLocation& secondPoint,
      const std::optional<std::string>& locationSearchField,
      std::optional<PalvoraError>* error = nullptr);

  /// Matching user accounts, placeholder-address accounts left out; absent on failure.
  std::optional<UserList> searchUser(std::optional<PalvoraError>* error = nullptr);
  /// Person entries to users, skipping those whose first e-mail is the placeholder address.
  UserList convertJsonArrayToPalvoraUser(const nlohmann::json& entries) const;

  /// Background forms: run on a worker, deliver on the main thread. The query must be owned
  /// by a shared pointer (initWithName); the selector is ignored.
  using Target = std::shared_ptr<PalvoraCallbackTarget>;
  /// The error a background form delivers: absent on success.
  using Error = std::optional<PalvoraError>;
  ///@{
  /// count: delivers the count (0 on failure) and the error.
  void countInBackgroundWithBlock(std::function<void(std::int64_t, Error)> callback);
  void countInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// search: delivers a new list (empty on failure) and the error.
  void searchInBackgroundWithBlock(std::function<void(ContentList, Error)> callback);
  void searchInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// get: delivers the content object (null on failure) and the error.
  void getInBackgroundWithBlock(
      std::function<void(std::shared_ptr<PalvoraContent>, Error)> callback);
  void getInBackgroundWithtTarget(Target target, const std::string& selector);
  ///@}
  /// Location searches: deliver the list (absent on failure) and the error.
  void circleSearchInBackgroundWithTarget(Target target, const std::string& selector,
                                          const PalvoraGeoLocation& startLocation, double distance,
                                          const std::optional<std::string>& locationSearchField);
  /// boxSearchWithFirstLocation in the background: delivers the list (absent on failure) and the
  /// error.
  void boxSearchInBackgroundWithTarget(Target target, const std::string& selector,
                                       const PalvoraGeoLocation& firstLocation,
                                       const PalvoraGeoLocation& secondPoint,
                                       const std::optional<std::string>& locationSearchField);
  ///@{
  /// The same forms, cancellable: each returns the handle of its operation (see
  /// PalvoraRequestHandle::cancel).
  PalvoraRequestHandle countInBackgroundWithBlock(std::function<void(std::int64_t, Error)> callback,
                                                  const PalvoraRequestOptions& options);
  PalvoraRequestHandle countInBackgroundWithTarget(Target target, const std::string& selector,
                                                   const PalvoraRequestOptions& options);
  PalvoraRequestHandle searchInBackgroundWithBlock(std::function<void(ContentList, Error)> callback,
                                                   const PalvoraRequestOptions& options);
  PalvoraRequestHandle searchInBackgroundWithTarget(Target target, const std::string& selector,
                                                    const PalvoraRequestOptions& options);
  PalvoraRequestHandle getInBackgroundWithBlock(
      std::function<void(std::shared_ptr<PalvoraContent>, Error)> callback,
      const PalvoraRequestOptions& options);
  PalvoraRequestHandle getInBackgroundWithtTarget(Target target, const std::string& selector,
                                                  const PalvoraRequestOptions& options);
  PalvoraRequestHandle circleSearchInBackgroundWithTarget(
      Target target, const std::string& selector, const PalvoraGeoLocation& startLocation,
      double distance, const std::optional<std::string>& locationSearchField,
      const PalvoraRequestOptions& options);
  PalvoraRequestHandle boxSearchInBackgroundWithTarget(
      Target target, const std::string& selector, const PalvoraGeoLocation& firstLocation,
      const PalvoraGeoLocation& secondPoint, const std::optional<std::string>& locationSearchField,
      const PalvoraRequestOptions& options);
  ///@}

 private:
  friend struct palvora::detail::Operations;

  void addRange(const std::string& key, const char* op, const PalvoraQueryValue& value);
  /// Appends an entry condition when its name and value can be written; else records why not.
  void addEntry(const std::string& key, const PalvoraQueryValue* value, std::string text);

  std::optional<PalvoraError> entryRefusal_;
  std::optional<PalvoraError> rangeRefusal_;

  std::string objectName_;
  std::vector<std::string> queries_;
  std::map<std::string, std::string> conditionalMap_;
  Text searchText_;
  Text searchType_;
  std::int32_t max_ = 10;
  std::int32_t page_ = 0;
  Text path_;
  Text sortBy_;
  std::int32_t sortOrder_ = 0;
  Text locationSearchField_;
  /// The token named by whereOwnerEqual or whereEqualWithKey with a user; absent: the current
  /// token when the query is sent.
  Text ownerToken_;
};

PALVORA_API_END
