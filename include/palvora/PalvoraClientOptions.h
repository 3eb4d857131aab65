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

  /// How many times in all a read is tried: search, get, count, location and user search,
  /// photo downloads. 1 (the default) tries once; values below 1 read as 1, above 10 as 10. A read
  /// is tried again only when no reply came (connection refused, lost or silent) or the reply was
  /// 429 or 503; creates, updates, deletes, sign-ins and pushes are never sent a second time.
  int maxAttempts = 1;
  /// The wait before the second attempt; each further wait is twice the one before, at most
  /// maxRetryDelay, and a random part of it (up to half) is left out so that clients do not
  /// retry in step. A reply's Retry-After (seconds or an HTTP date) replaces the wait; a wait
  /// that would end past the deadline ends the retries instead, with the last reply.
  std::chrono::milliseconds retryDelay{std::chrono::milliseconds(250)};
  /// The longest wait between two attempts (a longer Retry-After is still honoured).
  std::chrono::milliseconds maxRetryDelay{std::chrono::seconds(8)};
};

PALVORA_API_END
