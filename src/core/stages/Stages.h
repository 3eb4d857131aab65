// The stages a request value goes through, one way, in this order (perform() in core/Request.cpp
// runs them; each stage is one file of this folder):
//
//   credentials  which credential the URL carries (the captured token, as st= or apiKey=) and
//                how it joins the query
//   compose      the URL: the captured service address, the path, the leading parameters, the
//                credential, the SDK identification and the parameters, escaped
//   cache        under the captured cache policy: answer from the cache, or send and keep the
//                reply (and the parsed entry, for any installed directory)
//   retry        an idempotent read tried again after no reply, 429 or 503, within the one
//                deadline; every other request goes once
//   transport    the request value on the wire through the captured transport, once
//   trace        one debug line per request
//
// Stages read only the request value (and what it captured of its engine), never process-wide
// or thread-local state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/Request.h"

namespace palvora::detail::stages {

// --- credentials (Credentials.cpp) ---
// Appends the credential ("?st=TOKEN" or "&apiKey=TOKEN", as the request says) and the SDK
// identification to `url`, which holds a query already when `hasQuery`.
void appendCredential(std::string& url, const Request& request, bool hasQuery);

// --- cache (Cache.cpp) ---
using Send = std::function<Reply(std::string url)>;
// The reply of a request under its captured cache policy: from the cache, or from `send` (the
// retry and transport stages) with a good reply kept. A request that is not cacheable goes
// straight to `send`.
Reply throughCache(Request& request, std::string url, const Send& send);

// --- retry (Retry.cpp) ---
// The request on the wire, and for an idempotent read the retries its options allow, all
// within the one overall deadline.
Reply withRetries(Request& request, std::string url);
// True when no reply came for a reason another attempt may not meet (refused, timed out,
// inactivity, lost), or the service said 429 or 503.
bool worthRetrying(const platform::HttpReply& reply);

// --- transport (Transport.cpp) ---
// The transport's request for this value: the body, the Content-Type and any photo move into
// it (a photo is not copied again); the rest of `request` stays readable.
platform::HttpRequest httpRequestOf(Request& request, std::string url);
// One attempt: the captured transport's reply, or Cancelled when the request's cancellation
// came first (nothing is sent).
platform::HttpReply sendOnce(const Request& request, const platform::HttpRequest& http);

// --- trace (Trace.cpp) ---
// The words for a failure of the transport.
const char* wordsFor(platform::TransportFailure failure);
// A status, or the words for the failure when no reply came.
std::string outcomeOf(const platform::HttpReply& reply);
// "METHOD URL: what", the URL's secrets hidden.
std::string describe(const Reply& reply, const std::string& what);
// One debug line for a finished request (callers check the level first).
void trace(const Reply& reply, bool cacheable, std::size_t bytesSent,
           std::chrono::steady_clock::time_point started);

}  // namespace palvora::detail::stages
