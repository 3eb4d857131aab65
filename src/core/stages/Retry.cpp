// The retry stage: an idempotent read tried again after no reply, 429 or 503, within the one
// deadline; a write, or any request not marked idempotent, goes exactly once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/stages/Stages.h"

namespace palvora::detail {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<std::int64_t> httpDateSeconds(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char weekday[4] = {};
  char monthName[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (text.size() != 29 ||
      std::sscanf(text.c_str(), "%3c, %2d %3c %4d %2d:%2d:%2d GMT%n", weekday, &day, monthName,
                  &year, &hour, &minute, &second, &used) != 7 ||
      used != 29) {
    return std::nullopt;
  }
  int month = 0;
  while (month < 12 && std::string(monthName) != kMonths[month]) ++month;
  if (month == 12 || day < 1 || day > 31 || year < 1900 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  return daysFromCivil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::optional<std::chrono::milliseconds> retryAfterOf(const platform::HttpReply& reply,
                                                      std::chrono::system_clock::time_point now) {
  std::optional<std::string> header = reply.header("retry-after");
  if (!header) return std::nullopt;
  const std::size_t first = header->find_first_not_of(" \t");
  const std::size_t last = header->find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string value = header->substr(first, last - first + 1);
  // A wait longer than any deadline reads as that long: it ends the retries either way.
  constexpr std::int64_t kLongestSeconds = 100000000;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = std::min(kLongestSeconds, seconds * 10 + (c - '0'));
    }
    return std::chrono::milliseconds(seconds * 1000);
  }
  std::optional<std::int64_t> date = httpDateSeconds(value);
  if (!date) return std::nullopt;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::int64_t waitMs = *date * 1000 - nowMs;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(waitMs, 0, kLongestSeconds * 1000));
}

}  // namespace palvora::detail

namespace palvora::detail::stages {

namespace {

// The most attempts a read gets, whatever the options say.
constexpr int kMostAttempts = 10;

// A read is tried again when no reply came because the connection could not be made, was
// lost or went silent, or when the service said it is busy (429) or unavailable (503).
}  // namespace

bool worthRetrying(const platform::HttpReply& reply) {
  using platform::TransportFailure;
  switch (reply.failure) {
    case TransportFailure::None:
      return reply.status == 429 || reply.status == 503;
    case TransportFailure::Refused:
    case TransportFailure::TimedOut:
    case TransportFailure::Inactivity:
    case TransportFailure::ConnectionLost:
      return true;
    default:
      return false;
  }
}

namespace {

// The wait before retry number `retry` (1 for the second attempt): the first delay doubled for
// each retry before it, capped, less a random part of up to half.
std::chrono::milliseconds backoff(const PalvoraClientOptions& options, int retry) {
  using std::chrono::milliseconds;
  const milliseconds cap = std::max(milliseconds(0), options.maxRetryDelay);
  milliseconds delay = std::min(cap, std::max(milliseconds(0), options.retryDelay));
  for (int i = 1; i < retry && delay < cap; ++i) delay = delay > cap / 2 ? cap : delay * 2;
  const auto half = static_cast<std::uint64_t>(delay.count() / 2);
  if (half > 0) delay -= milliseconds(platform::random32() % (half + 1));
  return delay;
}

// Sleeps for `wait` unless the token is cancelled first; false when it was.
bool waitUnlessCancelled(std::chrono::milliseconds wait, const platform::CancellationToken* token) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    if (token && token->cancelled()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

}  // namespace

Reply withRetries(Request& request, std::string url) {
  using std::chrono::milliseconds;
  const PalvoraClientOptions& options = request.settings->options;
  platform::HttpRequest http = httpRequestOf(request, std::move(url));
  Reply reply;
  reply.method = request.method;
  // Structural: only a read marked idempotent, and never a write, gets a second attempt.
  const int allowed = request.idempotent && !request.isWrite
                          ? std::clamp(options.maxAttempts, 1, kMostAttempts)
                          : 1;
  const auto started = std::chrono::steady_clock::now();
  auto spent = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  };
  for (int attempt = 1;; ++attempt) {
    // Every attempt runs within what is left of the one deadline.
    http.deadline = std::max(milliseconds(1), options.deadline - spent());
    reply.http = sendOnce(request, http);
    reply.attempts = attempt;
    if (attempt >= allowed || !worthRetrying(reply.http)) break;
    if (http.cancellation && http.cancellation->cancelled()) break;
    std::optional<milliseconds> asked =
        reply.http.received() ? retryAfterOf(reply.http, std::chrono::system_clock::now())
                              : std::nullopt;
    const milliseconds wait = asked ? *asked : backoff(options, attempt);
    const milliseconds used = spent();
    const std::string what = request.method + " " + redactedUrl(http.url) + " (" +
                             outcomeOf(reply.http) + ", attempt " + std::to_string(attempt) +
                             " of " + std::to_string(allowed) + ")";
    if (used >= options.deadline || wait >= options.deadline - used) {
      platform::log(platform::LogLevel::Info, "not retrying " + what + ": waiting " +
                                                  std::to_string(wait.count()) +
                                                  " ms would pass the deadline");
      break;
    }
    platform::log(platform::LogLevel::Info,
                  "retrying " + what + " in " + std::to_string(wait.count()) + " ms");
    if (!waitUnlessCancelled(wait, http.cancellation.get())) {
      reply.http = platform::HttpReply();
      reply.http.failure = platform::TransportFailure::Cancelled;
      reply.http.failureText = "cancelled while waiting to retry";
      break;
    }
  }
  reply.url = std::move(http.url);
  return reply;
}

}  // namespace palvora::detail::stages
