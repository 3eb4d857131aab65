// Fuzz target for the condition language. The input is a condition text, optionally followed
// by a NUL byte and a JSON object to evaluate it against; without one, the condition runs over
// a fixed set of objects. Parsing, compiling, matching, free-text search and sort comparison
// must never crash, hang or leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "query/Condition.h"

namespace {

using Json = nlohmann::json;
using palvora::emulator::compareFieldValues;
using palvora::emulator::Condition;
using palvora::emulator::parseLenientJson;
using palvora::emulator::TextSearch;

const Json& fixedObjects() {
  static const Json objects = Json::parse(R"([
    {"palvora-lumivold:api-content-type":"Book","title":"Harbour","year":1995,"tag":["a","b"],
     "price":9.5,"done":true,"note":null,"where_palvora_mobile_loc":"41.0,28.9"},
    {"title":"\u00e9t\u00e9","year":"1995","big":9007199254740993,"nested":{"k":[1,{"x":"y"}]}},
    {}
  ])");
  return objects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);

  Json objects = fixedObjects();
  if (nul != std::string_view::npos) {
    Json data = Json::parse(input.substr(nul + 1), nullptr, /*allow_exceptions=*/false);
    if (!data.is_discarded()) objects.push_back(std::move(data));
  }

  std::string error;
  (void)parseLenientJson(text, &error);
  const auto condition = Condition::compile(text, &error);
  const auto search = TextSearch::compile(text, &error);
  for (const auto& object : objects) {
    if (condition) (void)condition->matches(object);
    if (search) (void)search->matches(object);
    for (const auto& other : objects) (void)compareFieldValues(object, other);
  }
  return 0;
}
