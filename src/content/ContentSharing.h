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
  // What a front end that hands an object's fields on and drops the object takes out of it.
  struct Taken {
    std::optional<std::string> objectName;
    std::optional<std::string> path;
    std::optional<std::string> createDate;
    std::optional<std::string> updateDate;
    nlohmann::json data;
  };
  // Moves the object's name, path, dates and values out of it (the values are copied when it
  // shares them); the object is spent.
  static Taken take(PalvoraContent& content);
  // Replaces the object's values with `data`.
  static void setData(PalvoraContent& content, nlohmann::json data);
};

}  // namespace palvora::detail
