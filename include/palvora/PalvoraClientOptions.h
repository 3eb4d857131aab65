/// @file
/// Limits every request of the library runs under, set with PalvoraClient::setOptions.
///
/// Threads: a plain value. PalvoraClient::setOptions may run on any thread; the options in force
/// are process-wide, and a request takes those in force when it is built.
#pragma once

#include <chrono>
#include <cstddef>

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// Client options. Process-wide: a request takes the options in force when it is built.
struct PalvoraClientOptions {
  /// How long connecting to the service may take.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  /// A request fails when no byte moves either way for this long.
  std::chrono::milliseconds inactivityTimeout{std::chrono::seconds(60)};
  /// The whole request (every attempt included) must end within this.
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  /// A reply larger than this fails with IO_EXCEPTION ("too large").
  std::size_t maxReplyBytes = 64u * 1024u * 1024u;
};

PALVORA_API_END
