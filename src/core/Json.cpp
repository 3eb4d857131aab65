#include "core/Json.h"

#include <cmath>
#include <sstream>

namespace palvora::detail {

namespace {

// nlohmann's own value builder (the one Json::parse uses), refusing the first container
// nested deeper than kMaxJsonDepth. The parser calls it directly (it is a template argument,
// not a virtual interface), and the parser itself keeps its state in a vector, not on the
// stack, so no input makes either recurse.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedBuilder(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t size) { return enter() && Base::start_object(size); }
  bool start_array(std::size_t size) { return enter() && Base::start_array(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool enter() { return ++depth_ <= kMaxJsonDepth; }

  std::size_t depth_ = 0;
};

template <typename Input>
std::optional<Json> parseBounded(Input&& first, Input&& last) {
  Json value;
  BoundedBuilder builder(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(std::forward<Input>(first), std::forward<Input>(last), &builder);
  } catch (const Json::exception&) {
    ok = false;  // the reader's own limits (sizes it cannot hold)
  }
  if (!ok) return std::nullopt;
  return std::optional<Json>(std::move(value));
}

}  // namespace

std::optional<Json> parseJson(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return parseJson(bytes->data(), bytes->size());
}

std::optional<Json> parseJson(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  return parseBounded(data, end);
}

std::optional<Json> parseJson(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  return parseBounded(begin, end);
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

bool holdsNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holdsNonFinite(item)) return true;
    }
  }
  return false;
}

std::optional<std::string> compactJson(const Json& value) {
  // JSON text has no form for bytes (the writer would invent an object for them) nor for
  // NaN and infinities (it would write null: a value silently changed).
  if (holdsBinary(value) || holdsNonFinite(value)) return std::nullopt;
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

Json* member(Json& object, const char* key) {
  return const_cast<Json*>(member(static_cast<const Json&>(object), key));
}

bool boolOf(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  return false;
}

}  // namespace palvora::detail
