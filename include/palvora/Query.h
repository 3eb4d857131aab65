/// @file
/// A typed, fluent query of the idiomatic API: conditions built from values, free text, sort
/// order, page and page size, over the content objects of one object name.
///
/// A query is written into exactly the condition text and parameters PalvoraService sends for
/// the same conditions (it is built through PalvoraService), and field names are checked the
/// same way: a name holding a quote, a double quote, a backslash or a control character, or a
/// NaN or infinite value, makes every run of the query fail with JSON_PUT_EXCEPTION before
/// anything is sent.
///
/// Threads: a plain value; copies may be used on any threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraService.h"

PALVORA_API_BEGIN

namespace palvora {

/// One condition on one field; made by palvora::Field.
///
/// \code
/// palvora::Condition recent = palvora::field("year") >= 2000;
/// \endcode
class Condition {
 public:
  /// What the condition asks of its field.
  enum class Kind {
    Equal,           ///< field == value
    NotEqual,        ///< field != value
    Greater,         ///< field > value
    Less,            ///< field < value
    GreaterOrEqual,  ///< field >= value
    LessOrEqual,     ///< field <= value
    Exists,          ///< the field is present (flag true) or missing (flag false)
    Matches,         ///< the field matches the pattern as written
    StartsWith,      ///< the text starts with the given text, matched literally
    EndsWith,        ///< the text ends with the given text, matched literally
    In,              ///< the value is one of the list
    ContainsAll,     ///< the list holds every one of the given values
  };

  /// A comparison of `field` with `value` (Equal to LessOrEqual).
  Condition(Kind kind, std::string field, PalvoraQueryValue value)
      : kind_(kind), field_(std::move(field)), value_(std::move(value)) {}
  /// A pattern, prefix or suffix condition (Matches, StartsWith, EndsWith).
  Condition(Kind kind, std::string field, std::string text)
      : kind_(kind), field_(std::move(field)), text_(std::move(text)) {}
  /// A list condition (In, ContainsAll).
  Condition(Kind kind, std::string field, std::vector<std::string> list)
      : kind_(kind), field_(std::move(field)), list_(std::move(list)) {}
  /// An existence condition (Exists): present when `flag`, missing otherwise.
  Condition(std::string field, bool flag)
      : kind_(Kind::Exists), field_(std::move(field)), flag_(flag) {}

  /// What the condition asks.
  Kind kind() const { return kind_; }
  /// The field's name.
  const std::string& field() const { return field_; }
  /// The value of a comparison; absent for the other kinds.
  const std::optional<PalvoraQueryValue>& value() const { return value_; }
  /// The pattern, prefix or suffix; empty for the other kinds.
  const std::string& text() const { return text_; }
  /// The values of a list condition; empty for the other kinds.
  const std::vector<std::string>& list() const { return list_; }
  /// Present (true) or missing (false), for Exists.
  bool flag() const { return flag_; }

 private:
  Kind kind_;
  std::string field_;
  std::optional<PalvoraQueryValue> value_;
  std::string text_;
  std::vector<std::string> list_;
  bool flag_ = false;
};

/// Conditions that must all hold, in the order given; made with `&&`.
///
/// \code
/// palvora::Conditions both = palvora::field("author") == "Ann" && palvora::field("year") > 1990;
/// \endcode
class Conditions {
 public:
  /// No condition.
  Conditions() = default;
  /// One condition.
  Conditions(Condition condition) { all_.push_back(std::move(condition)); }
  /// The conditions, in order.
  const std::vector<Condition>& all() const { return all_; }
  /// Adds `condition` after the others.
  Conditions& add(Condition condition) {
    all_.push_back(std::move(condition));
    return *this;
  }

 private:
  std::vector<Condition> all_;
};

///@{
/// Both sides must hold.
inline Conditions operator&&(Conditions left, Condition right) {
  left.add(std::move(right));
  return left;
}
inline Conditions operator&&(Condition left, Condition right) {
  return Conditions(std::move(left)) && std::move(right);
}
inline Conditions operator&&(Conditions left, const Conditions& right) {
  for (const Condition& c : right.all()) left.add(c);
  return left;
}
///@}

/// A field of the content objects, to build conditions on: with the comparison operators or
/// the named functions. Values are texts (quoted in the condition) or numbers; a boolean is
/// 1 or 0.
///
/// \code
/// using palvora::field;
/// auto q = palvora::Query("Book")
///              .where(field("year") > 1990 && field("title").startsWith("Har"))
///              .where(field("genre").in({"novel", "travel"}))
///              .where(field("isbn").exists());
/// \endcode
class Field {
 public:
  /// The field called `name`.
  explicit Field(std::string name) : name_(std::move(name)) {}
  /// The field's name.
  const std::string& name() const { return name_; }

  ///@{
  /// Comparisons with a value.
  Condition operator==(PalvoraQueryValue value) const { return compare(Kind::Equal, value); }
  Condition operator!=(PalvoraQueryValue value) const { return compare(Kind::NotEqual, value); }
  Condition operator>(PalvoraQueryValue value) const { return compare(Kind::Greater, value); }
  Condition operator<(PalvoraQueryValue value) const { return compare(Kind::Less, value); }
  Condition operator>=(PalvoraQueryValue value) const {
    return compare(Kind::GreaterOrEqual, value);
  }
  Condition operator<=(PalvoraQueryValue value) const { return compare(Kind::LessOrEqual, value); }
  ///@}
  ///@{
  /// The same comparisons, named.
  Condition equals(PalvoraQueryValue value) const { return compare(Kind::Equal, value); }
  Condition notEquals(PalvoraQueryValue value) const { return compare(Kind::NotEqual, value); }
  Condition greaterThan(PalvoraQueryValue value) const { return compare(Kind::Greater, value); }
  Condition lessThan(PalvoraQueryValue value) const { return compare(Kind::Less, value); }
  Condition atLeast(PalvoraQueryValue value) const { return compare(Kind::GreaterOrEqual, value); }
  Condition atMost(PalvoraQueryValue value) const { return compare(Kind::LessOrEqual, value); }
  ///@}
  /// The field is present.
  Condition exists() const { return Condition(name_, true); }
  /// The field is missing.
  Condition missing() const { return Condition(name_, false); }
  /// The text starts with `prefix` (matched literally).
  Condition startsWith(std::string prefix) const {
    return Condition(Kind::StartsWith, name_, std::move(prefix));
  }
  /// The text ends with `suffix` (matched literally).
  Condition endsWith(std::string suffix) const {
    return Condition(Kind::EndsWith, name_, std::move(suffix));
  }
  /// The field matches `pattern`, written as given (the caller supplies its delimiters).
  Condition matches(std::string pattern) const {
    return Condition(Kind::Matches, name_, std::move(pattern));
  }
  /// The value is one of `values`.
  Condition in(std::vector<std::string> values) const {
    return Condition(Kind::In, name_, std::move(values));
  }
  /// The list holds every one of `values`.
  Condition containsAll(std::vector<std::string> values) const {
    return Condition(Kind::ContainsAll, name_, std::move(values));
  }

 private:
  using Kind = Condition::Kind;
  Condition compare(Kind kind, PalvoraQueryValue& value) const {
    return Condition(kind, name_, std::move(value));
  }
  std::string name_;
};

/// The field called `name` (palvora::field("year") > 1990).
inline Field field(std::string name) { return Field(std::move(name)); }

/// The order of a sorted search.
enum class Order { Ascending, Descending };

/// A search over the content objects of one object name. Every setter returns the query, so
/// calls chain; a search returns one page of items and the total of matches.
///
/// \code
/// using palvora::field;
/// palvora::Query q = palvora::Query("Book")
///                        .where(field("author") == "Ann Example" && field("year") > 1990)
///                        .text("harbour")
///                        .orderBy("year", palvora::Order::Descending)
///                        .limit(20)
///                        .page(2);
/// \endcode
class Query {
 public:
  /// A query over `objectName`: no condition, page size 10, the first page, the service's order.
  explicit Query(std::string objectName) : objectName_(std::move(objectName)) {}

  ///@{
  /// Adds conditions (all must hold).
  Query& where(Conditions conditions) & {
    for (const Condition& c : conditions.all()) conditions_.push_back(c);
    return *this;
  }
  Query&& where(Conditions conditions) && { return std::move(where(std::move(conditions))); }
  ///@}
  ///@{
  /// Free-text search over the objects (replaces an earlier text).
  Query& text(std::string words) & {
    text_ = std::move(words);
    return *this;
  }
  Query&& text(std::string words) && { return std::move(text(std::move(words))); }
  ///@}
  ///@{
  /// Sorts the results by `fieldName`.
  Query& orderBy(std::string fieldName, Order order = Order::Ascending) & {
    orderBy_ = std::move(fieldName);
    order_ = order;
    return *this;
  }
  Query&& orderBy(std::string fieldName, Order order = Order::Ascending) && {
    return std::move(orderBy(std::move(fieldName), order));
  }
  ///@}
  ///@{
  /// The page to fetch. The service numbers pages from 1: 0 (the default) and 1 both give the
  /// first page, 2 the second, and so on, so stepping 0, 1, 2 shows the first page twice;
  /// step 1, 2, 3. A negative number is taken as 0. (Sent as PalvoraService::setPage is, so the
  /// classic API pages the same way.)
  Query& page(std::int32_t number) & {
    page_ = number >= 0 ? number : 0;
    return *this;
  }
  Query&& page(std::int32_t number) && { return std::move(page(number)); }
  ///@}
  ///@{
  /// The page size: n when above 0, else 10 (the default).
  Query& limit(std::int32_t n) & {
    limit_ = n > 0 ? n : 10;
    return *this;
  }
  Query&& limit(std::int32_t n) && { return std::move(limit(n)); }
  ///@}

  /// The object name searched.
  const std::string& objectName() const { return objectName_; }
  /// The conditions, in the order added.
  const std::vector<Condition>& conditions() const { return conditions_; }
  /// The free text, absent when none.
  const std::optional<std::string>& searchText() const { return text_; }
  /// The sort field, absent for the service's order.
  const std::optional<std::string>& sortField() const { return orderBy_; }
  /// The sort order (used with a sort field).
  Order order() const { return order_; }
  /// The page number as set (see page()).
  std::int32_t pageNumber() const { return page_; }
  /// The page size.
  std::int32_t pageSize() const { return limit_; }

  /// The same query as the classic query object (what a run of this query sends).
  std::shared_ptr<PalvoraService> toService() const;

 private:
  std::string objectName_;
  std::vector<Condition> conditions_;
  std::optional<std::string> text_;
  std::optional<std::string> orderBy_;
  Order order_ = Order::Ascending;
  std::int32_t page_ = 0;
  std::int32_t limit_ = 10;
};

/// One page of a search: its items, and how many objects match in all.
///
/// \code
/// palvora::Result<palvora::Page<palvora::Stored<Book>>> page = client.search<Book>(q);
/// if (page.ok()) std::cout << page.value().items.size() << " of " << page.value().total << "\n";
/// \endcode
template <typename T>
struct Page {
  /// The items of this page, in the service's order.
  std::vector<T> items;
  /// How many objects match the query in all pages (as the service reported it).
  std::int64_t total = 0;
};

}  // namespace palvora

PALVORA_API_END
