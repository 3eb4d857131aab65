// Content objects that share one reply's JSON: the cache's memory keeps a mapped prototype of
// each entry of a remembered search reply, and every later hit copies the prototypes. A copy
// shares the prototype's parts, read-only, until it changes them or hands out a reference to
// them (PalvoraContent::ownParts), so a repeated hit copies no JSON.
#pragma once

#include <memory>
#include <vector>

#include "palvora/PalvoraContent.h"

namespace palvora::detail {

struct ContentSharing {
  // Moves the reply parts of `content` into a block that every copy of it shares. `content` is
  // then a prototype: it is only ever copied.
  static void share(PalvoraContent& content);
  // The object's values, taken out of it (copied when it shares them): for a front end that
  // hands the values on and drops the object.
  static nlohmann::json takeData(PalvoraContent& content);
  // Replaces the object's values with `data`.
  static void setData(PalvoraContent& content, nlohmann::json data);
};

}  // namespace palvora::detail
