// The trace stage: one debug line per request, and the words the stages use for what happened.
#include "core/stages/Stages.h"

namespace palvora::detail::stages {

const char* wordsFor(platform::TransportFailure failure) {
  using platform::TransportFailure;
  switch (failure) {
    case TransportFailure::None:
      return "no failure";
    case TransportFailure::InvalidRequest:
      return "the request could not be formed";
    case TransportFailure::Refused:
      return "refused: no connection could be made";
    case TransportFailure::TimedOut:
      return "timed out";
    case TransportFailure::Inactivity:
      return "inactivity: nothing moved for the inactivity limit";
    case TransportFailure::Deadline:
      return "deadline passed";
    case TransportFailure::TooLarge:
      return "reply too large";
    case TransportFailure::ConnectionLost:
      return "connection lost before the whole reply";
    case TransportFailure::Cancelled:
      return "cancelled";
    case TransportFailure::Other:
      break;
  }
  return "transport failure";
}

// A status, or the words for the failure when no reply came.
std::string outcomeOf(const platform::HttpReply& reply) {
  if (reply.received()) return std::to_string(reply.status);
  return std::string("no reply (") + wordsFor(reply.failure) + ")";
}

std::string describe(const Reply& reply, const std::string& what) {
  std::string text = reply.method + " " + redactedUrl(reply.url) + ": " + what;
  return text;
}

// The trace stage: one debug line per request with its method, its URL with the credential
// and password values hidden, the status, the bytes each way, the time taken and what the
// cache did.
void trace(const Reply& reply, bool cacheable, std::size_t bytesSent,
           std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::string outcome;
  if (reply.invalid) {
    outcome = "not sent (invalid service address)";
  } else if (reply.cacheMiss) {
    outcome = "not sent (cache only)";
  } else if (reply.fromCache) {
    outcome = "from the cache";
  } else {
    outcome = outcomeOf(reply.http);
    if (reply.attempts > 1) outcome += " after " + std::to_string(reply.attempts) + " attempts";
  }
  const char* cache = !cacheable ? "not cached" : reply.fromCache ? "cache hit" : "cache miss";
  const std::size_t received =
      !reply.fromCache && reply.http.received() ? reply.http.body.size() : 0;
  platform::log(platform::LogLevel::Debug,
                reply.method + " " + redactedUrl(reply.url) + " -> " + outcome + ", " +
                    std::to_string(bytesSent) + " bytes sent, " + std::to_string(received) +
                    " bytes received, " + std::to_string(ms) + " ms, " + cache);
}

}  // namespace palvora::detail::stages
