/// @file
/// The outcome of every operation of palvora::Client and palvora::Session: a value, or the
/// PalvoraError that says why there is none.
///
/// Threads: a plain value; copies may be used on any threads.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

namespace palvora {

namespace support {
// What error() gives for a success: an INVALID_REQUEST error that is none of its outcomes.
inline const PalvoraError& noResultError() {
  static const PalvoraError none = PalvoraError::createINVALID_REQUESTError();
  return none;
}
}  // namespace support

/// A value or the error that took its place: the one failure convention of the idiomatic API.
///
/// A failed result holds the empty value (`T{}`) beside its error, so reading value() of a
/// failure never crashes; test ok() first.
///
/// \code
/// palvora::Result<std::int64_t> n = client.count(palvora::Query("Book"));
/// if (!n.ok()) {
///   std::cerr << n.error().domain() << ": " << n.error().message() << "\n";
///   return;
/// }
/// std::cout << n.value() << " books\n";
/// \endcode
template <typename T>
class [[nodiscard]] Result {
  static_assert(std::is_default_constructible_v<T>, "a result's value has an empty state");

 public:
  /// A success holding `value`.
  Result(T value) : value_(std::move(value)) {}
  /// A failure with `error` (and the empty value).
  Result(PalvoraError error) : error_(std::move(error)) {}

  /// True for a success.
  bool ok() const { return !error_.has_value(); }
  /// The same as ok().
  explicit operator bool() const { return ok(); }

  ///@{
  /// The value; the empty value (`T{}`) of a failure. A temporary result gives its value
  /// itself (moved out), so `for (auto& x : client.searchUsers(q).value())` holds no
  /// reference into a result that is gone.
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T value() && { return std::move(value_); }
  ///@}
  /// The value of a success, else `fallback`.
  T valueOr(T fallback) const& { return ok() ? value_ : std::move(fallback); }

  /// The error of a failure; for a success, an INVALID_REQUEST error that is not one of its
  /// outcomes (test ok() first).
  const PalvoraError& error() const { return error_ ? *error_ : support::noResultError(); }
  /// The error as the classic API reports it: absent on success.
  const std::optional<PalvoraError>& optionalError() const { return error_; }

 private:
  T value_{};
  std::optional<PalvoraError> error_;
};

/// The outcome of an operation that gives no value: a success, or an error.
///
/// \code
/// palvora::Result<void> done = client.remove(path);
/// if (!done.ok()) std::cerr << done.error().message() << "\n";
/// \endcode
template <>
class [[nodiscard]] Result<void> {
 public:
  /// A success.
  Result() = default;
  /// A failure with `error`.
  Result(PalvoraError error) : error_(std::move(error)) {}
  /// A success when `error` is absent, else that failure.
  static Result fromOptional(std::optional<PalvoraError> error) {
    Result result;
    result.error_ = std::move(error);
    return result;
  }

  /// True for a success.
  bool ok() const { return !error_.has_value(); }
  /// The same as ok().
  explicit operator bool() const { return ok(); }
  /// Nothing: present so that generic code can call value() on every result.
  void value() const {}
  /// The error of a failure; for a success, an INVALID_REQUEST error (test ok() first).
  const PalvoraError& error() const { return error_ ? *error_ : support::noResultError(); }
  /// The error as the classic API reports it: absent on success.
  const std::optional<PalvoraError>& optionalError() const { return error_; }

 private:
  std::optional<PalvoraError> error_;
};

}  // namespace palvora

PALVORA_API_END
