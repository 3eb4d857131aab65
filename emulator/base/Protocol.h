// The protocol's wire names (protocol/palvora/protocol/Wire.h) under the names the emulator's
// modules use: the same identifiers as the library's public constants, with every endpoint
// a path relative to the service address.
#pragma once

#include "palvora/protocol/Wire.h"

namespace palvora::emulator {

using namespace ::palvora::protocol;

}  // namespace palvora::emulator
