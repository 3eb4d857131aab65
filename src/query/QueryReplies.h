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

// What a search makes of its reply's entries, one entry at a time: mapped as the reader
// completes each (a reply from the network, see ElementSink), or from a parsed tree (a reply
// from the cache). An entry the content entry mapping rejects is left out.
class EntrySink : public ElementSink {
 public:
  const char* member() const final { return MC_ENTRYY; }
  void begin() final;
  void take(nlohmann::json&& element) final { add(std::move(element)); }
  // True when `reply` was parsed with this sink (it is parsed now if it was not yet) and read
  // as JSON: its entries are in the sink. False for a reply parsed without it (from the cache).
  bool mappedWhileParsed(const Reply& reply);

  // Drops what was mapped.
  virtual void clear() = 0;
  // Maps one entry, moved from.
  virtual void add(nlohmann::json&& entry) = 0;
  // Adds a copy of an object mapped once from a remembered cache entry (it shares that
  // entry's JSON, see ContentSharing).
  virtual void addCopyOf(const PalvoraContent& prototype) = 0;

 private:
  bool read_ = false;
};

// The classic API's mapping: content objects of `objectName`.
class ContentSink final : public EntrySink {
 public:
  explicit ContentSink(std::string objectName) : objectName_(std::move(objectName)) {}
  void clear() override { list_.clear(); }
  void add(nlohmann::json&& entry) override;
  void addCopyOf(const PalvoraContent& prototype) override;
  // The objects mapped; the sink is left empty.
  PalvoraService::ContentList takeList() { return std::move(list_); }

 private:
  std::string objectName_;
  PalvoraService::ContentList list_;
};

// A count in a reply: 0 when the member is missing, else the value read as an integer
// (integerOf: integral numbers in the 64-bit range, texts of decimal digits); nullopt for any
// other value (a fraction, 1e300, a word), which is no count.
std::optional<std::int64_t> resultCountOf(const nlohmann::json* value);

}  // namespace palvora::detail
