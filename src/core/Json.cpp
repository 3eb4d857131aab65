#include "core/Json.h"

#include <cmath>
#include <sstream>

namespace palvora::detail {

std::optional<Json> parseJson(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  Json value = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseJson(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool holdsBinary(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holdsBinary(item)) return true;
    }
  }
  return false;
}

std::optional<std::string> compactJson(const Json& value) {
  // JSON text has no form for bytes (the writer would invent an object for them).
  if (holdsBinary(value)) return std::nullopt;
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string textOf(const Json* value) {
  if (!value || value->is_null()) return "(null)";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer() || value->is_number_unsigned()) return value->dump();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<long long>(d));
    }
    std::ostringstream out;
    out << d;
    return out.str();
  }
  return compactJson(*value).value_or("(null)");
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* member(const Json* object, const char* key) {
  return object ? member(*object, key) : nullptr;
}

bool boolOf(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  return false;
}

}  // namespace palvora::detail
