// Reading query replies: the pieces of the search and count mappings that stand alone, so
// they can be exercised on their own (the fuzz targets call them with any bytes).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraService.h"

namespace palvora::detail {

// One content object of `objectName` per element of the reply's "entry" array (the entries
// are moved into the objects); an element that the content entry mapping rejects is left
// out. Empty when there is no such array.
PalvoraService::ContentList contentsOf(nlohmann::json reply, const std::string& objectName);

// The same mapping from a reply that stays as it is (one shared with the cache's memory):
// each entry is copied into its object.
PalvoraService::ContentList contentsCopiedFrom(const nlohmann::json& reply,
                                               const std::string& objectName);

// A count in a reply: a number (fraction dropped, clamped to the 64-bit range), or a text's
// leading decimal integer; 0 for anything else.
std::int64_t resultCountOf(const nlohmann::json* value);

}  // namespace palvora::detail
