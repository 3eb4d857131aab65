/// @file
/// Typed models: any type with nlohmann's to_json and from_json is stored, read and searched as
/// itself, with the content object's name, path and dates beside it.
///
/// Threads: plain values; copies may be used on any threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraGeoLocation.h"
#include "palvora/Result.h"

PALVORA_API_BEGIN

namespace palvora {

/// A stored content object: the application's value and what the service keeps beside it.
/// `Stored<nlohmann::json>` is the untyped form: the object's values as a JSON map.
///
/// \code
/// struct Book {
///   std::string title;
///   int year = 0;
/// };
/// NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, year)
///
/// palvora::Result<palvora::Stored<Book>> made = client.create("Book", Book{"Harbour", 2004});
/// if (made.ok()) std::cout << made.value().path << " " << made.value().value.title << "\n";
/// \endcode
template <typename T>
struct Stored {
  /// The object name (the kind of object, such as "Book").
  std::string objectName;
  /// The object's path on the service.
  std::string path;
  /// When it was created, as the service wrote it.
  std::string created;
  /// When it was last updated, as the service wrote it.
  std::string updated;
  /// The application's value.
  T value{};
  /// For a typed T: every member the object held when it was read (T's own among them), so
  /// that an update keeps what T does not map (positions, photo addresses, other members):
  /// it writes T's members over these. Empty for `Stored<nlohmann::json>`, whose value is them.
  nlohmann::json members;
};

/// What a create or update stores besides the value's own members: positions (stored as
/// PalvoraContent::add stores a PalvoraGeoLocation, so location searches find them) and photos
/// (uploaded after the object is stored; the photo's address is then stored under its field).
///
/// \code
/// palvora::Attachments extra;
/// extra.positions["shop"] = PalvoraGeoLocation::initWithLatitude(41.0151, 28.9795);
/// extra.photos["cover"] = jpegBytes;
/// auto made = client.create("Book", book, extra);
/// \endcode
struct Attachments {
  /// Positions by field name.
  std::map<std::string, PalvoraGeoLocation> positions;
  /// Photos (JPEG bytes) by field name.
  std::map<std::string, std::vector<std::uint8_t>> photos;
};

namespace support {

/// JSON_PUT_EXCEPTION naming what could not be written.
PalvoraError modelWriteError(const std::string& what);
/// JSON_GET_EXCEPTION naming what could not be read.
PalvoraError modelReadError(const std::string& what);

/// The value as the JSON map a content object stores; an error when to_json throws or does not
/// make a map.
template <typename T>
Result<nlohmann::json> toData(const T& value) {
  nlohmann::json data;
  try {
    data = value;
  } catch (const std::exception& e) {
    return modelWriteError(e.what());
  }
  if (!data.is_object()) return modelWriteError("the value is not written as a JSON object");
  return data;
}

/// What an update of `object` stores: T's members written over the members it was read with
/// (a member T writes as null is removed).
template <typename T>
Result<nlohmann::json> toUpdateData(const Stored<T>& object) {
  Result<nlohmann::json> data = toData(object.value);
  if constexpr (!std::is_same_v<T, nlohmann::json>) {
    if (data.ok() && object.members.is_object()) {
      nlohmann::json merged = object.members;
      for (auto& [key, member] : data.value().items()) merged[key] = std::move(member);
      return merged;
    }
  }
  return data;
}

/// The stored object as a T; an error when from_json throws.
template <typename T>
Result<Stored<T>> fromData(Stored<nlohmann::json>&& stored) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return std::move(stored);
  } else {
    Stored<T> out;
    try {
      out.value = stored.value.template get<T>();
    } catch (const std::exception& e) {
      return modelReadError(e.what());
    }
    out.objectName = std::move(stored.objectName);
    out.path = std::move(stored.path);
    out.created = std::move(stored.created);
    out.updated = std::move(stored.updated);
    out.members = std::move(stored.value);
    return out;
  }
}

/// fromData for every item; the first item that does not read fails the whole list.
template <typename T>
Result<std::vector<Stored<T>>> fromDataList(std::vector<Stored<nlohmann::json>>&& items) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return std::move(items);
  } else {
    std::vector<Stored<T>> out;
    out.reserve(items.size());
    for (Stored<nlohmann::json>& item : items) {
      Result<Stored<T>> one = fromData<T>(std::move(item));
      if (!one.ok()) return one.error();
      out.push_back(std::move(one).value());
    }
    return out;
  }
}

}  // namespace support

}  // namespace palvora

PALVORA_API_END
