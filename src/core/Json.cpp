#include "core/Json.h"

#include <cmath>
#include <sstream>

namespace palvora::detail {

namespace {

// Builds the value while nlohmann's (iterative) parser reads it, and stops the parse at the
// first container nested deeper than kMaxJsonDepth.
class BoundedBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() override { return place(nullptr) != nullptr; }
  bool boolean(bool value) override { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override {
    return place(value) != nullptr;
  }
  bool string(string_t& value) override { return place(std::move(value)) != nullptr; }
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open(Json::value_t kind) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    Json* container = place(Json(kind));
    stack_.push_back(container);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  template <typename Value>
  Json* place(Value&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(Json(std::forward<Value>(value)));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = Json(std::forward<Value>(value));
    return &slot;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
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
  return value;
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
