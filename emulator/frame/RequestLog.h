// What the emulator remembers of the requests it answered: the secret values hidden from the
// request log and the inspector, and the last requests kept in memory for the inspector.
//
// Secret values are those of the query (or form body) parameters st, apiKey, password and
// adminToken, and of the same keys in JSON-like bodies (double or single quotes, as the RPC
// endpoint reads them). Each is replaced by "***"; everything else stays as sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/common/ThreadSafety.h"

namespace palvora::emulator {

inline constexpr const char* kHiddenValue = "***";

// True for a parameter or member name whose value is a secret (compared as decoded).
bool isSecretName(std::string_view name);
// The target with the values of secret query parameters replaced by "***".
std::string hideSecretsInTarget(std::string_view target);
// The body with secret values replaced by "***": as a form when `contentType` is
// application/x-www-form-urlencoded, else the values of secret members of JSON-like text.
std::string hideSecretsInBody(std::string_view body, std::string_view contentType);

// "2026-12-21T03:21:09.123Z" (UTC, milliseconds) for a wall-clock time.
std::string logTime(std::chrono::system_clock::time_point time);
// Milliseconds between two instants, rounded to microseconds.
double elapsedMs(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to);

// One answered request as the inspector lists it; the target's secrets are hidden.
struct RequestRecord {
  std::uint64_t seq = 0;  // 1, 2, ... in the order of answering
  std::string time;       // logTime of the answer
  std::string method;
  std::string target;
  int status = 0;
  double ms = 0;
};

// The last kCapacity answered requests. Thread-safe.
class RecentRequests {
 public:
  static constexpr std::size_t kCapacity = 500;

  // Keeps `record` (its seq is assigned here), dropping the oldest beyond kCapacity.
  void add(RequestRecord record);
  // Up to `limit` records with seq > `after`, oldest first.
  std::vector<RequestRecord> after(std::uint64_t after, std::size_t limit) const;

 private:
  mutable palvora::detail::Mutex mutex_;
  std::deque<RequestRecord> records_ GUARDED_BY(mutex_);
  std::uint64_t next_ GUARDED_BY(mutex_) = 1;
};

void to_json(nlohmann::json& out, const RequestRecord& record);

}  // namespace palvora::emulator
