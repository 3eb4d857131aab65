// Reading query replies: the pieces of the search and count mappings that stand alone, so
// they can be exercised on their own (the fuzz targets call them with any bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Json.h"
#include "core/Request.h"
#include "palvora/PalvoraMobileConstants.h"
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

// Maps each element of a reply's "entry" array into a content object of `objectName` as the
// reader completes it (see ElementSink), leaving out those the content entry mapping rejects.
class ContentSink final : public ElementSink {
 public:
  explicit ContentSink(std::string objectName) : objectName_(std::move(objectName)) {}
  const char* member() const override { return MC_ENTRYY; }
  void begin() override;
  void take(nlohmann::json&& element) override;
  // The objects mapped while `reply` was parsed with this sink (it is parsed now if it was
  // not yet); nullopt when it was parsed without it (a reply from the cache) or did not parse.
  std::optional<PalvoraService::ContentList> contentsOf(Reply& reply);

 private:
  std::string objectName_;
  bool read_ = false;
  PalvoraService::ContentList list_;
};

// A count in a reply: 0 when the member is missing, else the value read as an integer
// (integerOf: integral numbers in the 64-bit range, texts of decimal digits); nullopt for any
// other value (a fraction, 1e300, a word), which is no count.
std::optional<std::int64_t> resultCountOf(const nlohmann::json* value);

}  // namespace palvora::detail
