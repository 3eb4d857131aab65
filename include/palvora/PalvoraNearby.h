/// @file
/// The published name of the nearby-location marker field.
///
/// Threads: an immutable constant, readable from any thread.
#pragma once

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// The name of the nearby-location marker field.
extern const char* const NEARBY;

PALVORA_API_END
