// Fuzz target for the library's JSON reader, checked against nlohmann's own parser: both
// accept the same texts with the same value and the same kind of every number, except that
// the reader refuses what is nested deeper than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Json.h"

namespace {

using palvora::detail::Json;

// The deepest nesting of containers in `value`, found without recursing.
std::size_t depthOf(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    if (depth + 1 > deepest) deepest = depth + 1;
    for (const Json& child : *item) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// The same value and kind at every level, without recursing.
bool sameExactly(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto it = x->begin(), other = y->begin(); it != x->end(); ++it, ++other) {
        if (it.key() != other.key()) return false;
        pending.emplace_back(&*it, &*other);
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> ours = palvora::detail::parseJson(data, size);
  const Json theirs = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (theirs.is_discarded()) {
    if (ours) std::abort();  // the reader accepted what nlohmann refuses
    return 0;
  }
  if (!ours) {
    if (depthOf(theirs) <= palvora::detail::kMaxJsonDepth) std::abort();  // refused a valid text
    return 0;
  }
  if (!sameExactly(*ours, theirs)) std::abort();
  return 0;
}
