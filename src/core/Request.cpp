#include "core/Request.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/CacheMemory.h"
#include "core/Json.h"
#include "core/UrlEscape.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "platform/AtomicFile.h"

namespace palvora::detail {

namespace {

constexpr const char* kSdkIdentification = "&sdk=ios&sdkVersion=v.1.1.0";
constexpr const char* kBuildTimeBase = PALVORA_SERVICE_BASE_URL;

// A reply worth keeping: a success status and a JSON object that is not the service's error.
bool isGoodJsonReply(const Reply& reply) {
  if (reply.http.status < 200 || reply.http.status > 299) return false;
  const nlohmann::json* json = reply.json();
  return json && json->is_object() && !member(*json, MC_CONTENT_ERROR);
}

Reply cached(const Request& request, const std::string& url, Bytes body) {
  Reply reply;
  reply.method = request.method;
  reply.url = url;
  reply.http.status = 200;
  reply.http.body = std::move(body);
  reply.fromCache = true;
  return reply;
}

// The entry of `key` when it holds a reply the operation can read. An entry that does not
// parse is a miss and is removed, so it cannot stand in for the network forever. A good entry
// is remembered parsed, so that the next hit on the same version of its file is not parsed
// again.
std::optional<Reply> cacheLookup(const Request& request, const std::string& key) {
  const std::shared_ptr<platform::CacheDirectory>& directory = request.cacheDirectory;
  const std::string name = PalvoraCache::entryFileName(key);
  if (std::shared_ptr<const ParsedEntry> remembered = rememberedEntry(directory, name)) {
    // No copy of the parsed reply here: the mapping copies what it keeps.
    Reply reply = cached(request, key, request.mapsParsedOnly ? Bytes() : remembered->bytes);
    reply.setRemembered(std::move(remembered));
    return reply;
  }
  std::optional<platform::detail::StampedEntry> entry =
      platform::detail::readCacheEntry(*directory, name);
  if (!entry) return std::nullopt;
  Reply reply = cached(request, key, std::move(entry->bytes));
  if (!isGoodJsonReply(reply)) {
    directory->remove(name);
    return std::nullopt;
  }
  if (entry->stamp) {
    rememberEntry(directory, name, *entry->stamp, reply.http.body, *reply.json());
  }
  return reply;
}

// Keeps a good reply under `key`, written behind the caller (see storeCacheEntry).
void cacheStore(const Request& request, const std::string& key, const Reply& reply) {
  if (!reply.fromCache && isGoodJsonReply(reply)) {
    platform::detail::storeCacheEntry(*request.cacheDirectory, PalvoraCache::entryFileName(key),
                                      reply.http.body);
  }
}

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

// scheme://host[:port] of a URL (the whole text when it has no path).
std::string addressOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// The words for a reply that is not the service's: what answered is some other server.
std::string noServiceAnswered(const Reply& reply) {
  std::string text = "no Palvora service answered at " + addressOf(reply.url) + " (HTTP " +
                     std::to_string(reply.http.status);
  if (std::optional<std::string> type = reply.http.header("content-type")) {
    text += ", " + type->substr(0, 100);
  }
  return text + ", a reply that is not the service's JSON)";
}

// The most attempts a read gets, whatever the options say.
constexpr int kMostAttempts = 10;

// A read is tried again when no reply came because the connection could not be made, was
// lost or went silent, or when the service said it is busy (429) or unavailable (503).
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

// The transport step: the request on the wire, and for an idempotent read the retries the
// options allow, all within the one overall deadline. The body, the Content-Type and any photo
// move into the transport's request (a photo is not copied again); the rest of `request` stays
// readable. The URL moves into the transport's request and from there into the reply.
Reply send(Request& request, std::string url, const PalvoraClientOptions& options) {
  using std::chrono::milliseconds;
  platform::HttpRequest http;
  http.method = request.method;
  http.url = std::move(url);
  if (!request.file) http.contentType = std::move(request.contentType);
  http.body = std::move(request.body);
  http.file = std::move(request.file);
  http.mayReuseConnection = !request.isWrite;
  http.connectTimeout = options.connectTimeout;
  http.inactivityTimeout = options.inactivityTimeout;
  http.deadline = options.deadline;
  http.maxReplyBytes = options.maxReplyBytes;
  http.cancellation = request.cancellation;
  if (http.file) http.uploadProgress = request.uploadProgress;
  Reply reply;
  reply.method = request.method;
  // A cancelled operation sends nothing more, whatever the transport does with the token.
  if (http.cancellation && http.cancellation->cancelled()) {
    reply.url = std::move(http.url);
    reply.http.failure = platform::TransportFailure::Cancelled;
    reply.http.failureText = "cancelled before sending";
    return reply;
  }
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
    reply.http = request.transport->perform(http);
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

}  // namespace

namespace {

// Fills what a request captures of its engine.
void capture(Request& request, const Engine& engine) {
  request.settings = engine.settings();
  request.transport = engine.transport();
  request.cacheDirectory = engine.cacheDirectory();
}

}  // namespace

Request requestTo(const Call& call, std::string method, std::string url,
                  std::map<std::string, std::string> parameters) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.parameters = std::move(parameters);
  request.token = call.token();
  request.cancellation = call.cancellation;
  request.uploadProgress = call.uploadProgress;
  capture(request, *call.engine);
  return request;
}

Request requestTo(std::string method, std::string url,
                  std::map<std::string, std::string> parameters) {
  return requestTo(Call::ofDefault(), std::move(method), std::move(url), std::move(parameters));
}

void Reply::setRemembered(std::shared_ptr<const ParsedEntry> entry) {
  parsed_ = true;
  json_.reset();
  remembered_ = std::move(entry);
}

const nlohmann::json* Reply::json() const {
  if (remembered_) return &remembered_->json;
  if (!parsed_) {
    parsed_ = true;
    json_ = parseJson(http.body);
  }
  return json_ ? &*json_ : nullptr;
}

nlohmann::json Reply::takeJson() {
  json();
  nlohmann::json taken = remembered_ ? remembered_->json
                         : json_     ? std::move(*json_)
                                     : nlohmann::json();
  remembered_.reset();
  json_.reset();
  // The body has served its purpose (any cache store ran in perform): release it now, so
  // that a large reply is not held twice while the caller maps what was parsed.
  Bytes().swap(http.body);
  return taken;
}

std::optional<std::string> withServiceAddress(const EngineSettings& settings,
                                              const std::string& url) {
  const std::size_t baseLength = std::char_traits<char>::length(kBuildTimeBase);
  if (url.compare(0, baseLength, kBuildTimeBase) != 0) return url;
  if (!settings.addressValid) return std::nullopt;
  std::string out;
  // Room for the parameters composeUrl appends, at once.
  out.reserve(url.size() + 128);
  out += settings.serviceBase;
  out.append(url, baseLength, std::string::npos);
  return out;
}

std::optional<std::string> composeUrl(const Request& request) {
  std::optional<std::string> address = withServiceAddress(*request.settings, request.url);
  if (!address) return std::nullopt;
  std::string url = std::move(*address);
  if (!request.authenticated) return url;

  bool hasQuery = url.find('?') != std::string::npos;
  for (const auto& [key, value] : request.leading) {
    if (!hasQuery) {
      url += '?';
      hasQuery = true;
    } else if (url.back() != '?') {
      url += '&';
    }
    url += key;
    url += '=';
    appendEscaped(url, value, KeptCharacters::PathValue);
  }
  url += request.joinCredentialToQuery && hasQuery ? '&' : '?';
  url += request.credentialKey == CredentialKey::ApiKey ? "apiKey=" : "st=";
  url += request.token.value_or("");
  url += kSdkIdentification;
  for (const auto& [key, value] : request.parameters) {
    url += '&';
    url += key;
    url += '=';
    appendEscaped(url, value, KeptCharacters::ParameterValue);
  }
  return url;
}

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

namespace {

Reply performStages(Request request) {
  std::optional<std::string> url = composeUrl(request);
  if (!url) {
    Reply reply;
    reply.method = request.method;
    reply.invalid = PalvoraError::createINVALID_URLErrorWithString(request.settings->serviceBase);
    return reply;
  }
  const PalvoraClientOptions& options = request.settings->options;
  if (!request.cacheable) return send(request, std::move(*url), options);

  // The cache key is the URL exactly as sent; the policy is the one captured.
  const std::int32_t policy = request.settings->cachePolicy;
  switch (policy) {
    case CacheTypeCacheOnly: {
      if (std::optional<Reply> hit = cacheLookup(request, *url)) return std::move(*hit);
      Reply miss;
      miss.method = request.method;
      miss.url = *url;
      miss.cacheMiss = true;
      return miss;
    }
    case CacheTypeCacheElseNetwork: {
      if (std::optional<Reply> hit = cacheLookup(request, *url)) return std::move(*hit);
      Reply reply = send(request, std::move(*url), options);
      cacheStore(request, reply.url, reply);
      return reply;
    }
    case CacheTypeNetworkElseCache: {
      Reply reply = send(request, std::move(*url), options);
      // The cache stands in when the service could not answer; a refusal is reported.
      const bool unanswered =
          (!reply.http.received() && reply.http.failure != platform::TransportFailure::Cancelled) ||
          reply.http.status >= 500;
      if (unanswered) {
        if (std::optional<Reply> hit = cacheLookup(request, reply.url)) return std::move(*hit);
      }
      cacheStore(request, reply.url, reply);
      return reply;
    }
    default: {
      Reply reply = send(request, std::move(*url), options);
      cacheStore(request, reply.url, reply);
      return reply;
    }
  }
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

}  // namespace

Reply perform(Request request) {
  // A request built by hand (not through requestTo) goes as the default engine has it now.
  if (!request.settings || !request.transport || !request.cacheDirectory) {
    const Engine& engine = *defaultEngine();
    if (!request.settings) request.settings = engine.settings();
    if (!request.transport) request.transport = engine.transport();
    if (!request.cacheDirectory) request.cacheDirectory = engine.cacheDirectory();
  }
  const bool withoutCredential = request.authenticated && !request.token;
  if (!platform::logEnabled(platform::LogLevel::Debug)) {
    Reply reply = performStages(std::move(request));
    reply.withoutCredential = withoutCredential;
    return reply;
  }
  const auto started = std::chrono::steady_clock::now();
  const bool cacheable = request.cacheable;
  std::size_t sent = request.body ? request.body->size() : 0;
  if (request.file) sent += request.file->content.size();
  Reply reply = performStages(std::move(request));
  reply.withoutCredential = withoutCredential;
  // Nothing crossed the wire when the cache answered.
  trace(reply, cacheable, reply.fromCache || reply.cacheMiss ? 0 : sent, started);
  return reply;
}

namespace {

PalvoraError::Kind kindOf(platform::TransportFailure failure) {
  using Kind = PalvoraError::Kind;
  using platform::TransportFailure;
  switch (failure) {
    case TransportFailure::Refused:
      return Kind::Refused;
    case TransportFailure::TimedOut:
      return Kind::ConnectTimedOut;
    case TransportFailure::Inactivity:
      return Kind::Inactivity;
    case TransportFailure::Deadline:
      return Kind::Deadline;
    case TransportFailure::TooLarge:
      return Kind::TooLarge;
    case TransportFailure::Cancelled:
      return Kind::Cancelled;
    case TransportFailure::ConnectionLost:
    case TransportFailure::Other:
      return Kind::Unreadable;
    case TransportFailure::None:
    case TransportFailure::InvalidRequest:
      break;
  }
  return Kind::None;
}

}  // namespace

PalvoraError cancelledError(std::string detail) {
  return PalvoraError("IO_EXCEPTION", 0, "The request was cancelled")
      .withExchange(0, "", std::move(detail))
      .withKind(PalvoraError::Kind::Cancelled);
}

std::optional<PalvoraError> failureOf(const Reply& reply) {
  if (reply.invalid) return reply.invalid;
  if (reply.fromCache || reply.cacheMiss || reply.http.received()) return std::nullopt;
  std::string what = wordsFor(reply.http.failure);
  if (!reply.http.failureText.empty()) what += " (" + reply.http.failureText + ")";
  if (reply.http.failure == platform::TransportFailure::Cancelled) {
    return cancelledError(describe(reply, what));
  }
  return PalvoraError::createIOError()
      .withExchange(0, "", describe(reply, what))
      .withKind(kindOf(reply.http.failure));
}

namespace {

// True when the body is the service's error form: a JSON object with an "error" member.
bool isServiceError(const Reply& reply) {
  const nlohmann::json* json = reply.json();
  return json && json->is_object() && member(*json, MC_CONTENT_ERROR);
}

}  // namespace

bool isRefusal(const Reply& reply) {
  if (!reply.http.received() || reply.cacheMiss) return false;
  if (reply.http.status >= 400) return true;
  const nlohmann::json* json = reply.json();
  const nlohmann::json* error = json ? member(*json, MC_CONTENT_ERROR) : nullptr;
  return error && !error->is_null() && !(error->is_object() && error->empty());
}

std::string serviceMessageOf(const Reply& reply) {
  const nlohmann::json* json = reply.json();
  const nlohmann::json* error = json ? member(*json, MC_CONTENT_ERROR) : nullptr;
  if (!error) return "";
  if (error->is_string()) return error->get<std::string>();
  const nlohmann::json* message = member(*error, MC_CONTENT_MESSAGE);
  return message && message->is_string() ? message->get<std::string>() : "";
}

PalvoraError withExchangeOf(const PalvoraError& base, const Reply& reply, const std::string& note) {
  std::string message = serviceMessageOf(reply);
  const bool refusal = isRefusal(reply);
  std::string what = "HTTP " + std::to_string(reply.http.status);
  if (!message.empty()) what += " \"" + message + "\"";
  // What a newcomer needs to hear about a refusal: the setup step that was missed, a key the
  // service does not know, or a server that is not the service at all.
  std::string why;
  if (refusal && reply.withoutCredential) {
    why =
        "the request carried no API key: PalvoraClient::initWithApiKey was not called before "
        "this operation";
    platform::log(platform::LogLevel::Warning,
                  reply.method + " " + redactedUrl(reply.url) + " was refused: " + why);
  } else if (refusal && !message.empty() && reply.http.status == 401) {
    why =
        "the service does not know the API key or token (check the key given to "
        "initWithApiKey, or sign in again)";
  } else if (refusal && message.empty() && !isServiceError(reply)) {
    why = noServiceAnswered(reply);
  }
  if (!note.empty()) what += ": " + note;
  if (!why.empty()) what += (note.empty() ? ": " : "; ") + why;
  return base.withExchange(reply.http.status, std::move(message), describe(reply, what))
      .withKind(refusal ? PalvoraError::Kind::ServiceRefused : PalvoraError::Kind::Unreadable);
}

PalvoraError invalidRequest(const std::string&) {
  return PalvoraError::createINVALID_REQUESTError();
}

PalvoraError notRegistered(const std::string& serviceMessage) {
  return PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(serviceMessage);
}

std::optional<PalvoraError> errorOf(const Reply& reply, RefusalError refused) {
  if (std::optional<PalvoraError> failure = failureOf(reply)) return failure;
  if (isRefusal(reply)) return withExchangeOf(refused(serviceMessageOf(reply)), reply);
  return std::nullopt;
}

std::optional<PalvoraError> notSuccessOf(const Reply& reply) {
  const nlohmann::json* json = reply.json();
  const bool success = reply.http.status >= 200 && reply.http.status <= 299;
  if (success && json && json->is_object()) return std::nullopt;
  std::string note;
  if (!json) {
    note = noServiceAnswered(reply);
  } else if (!success) {
    note = "HTTP " + std::to_string(reply.http.status) + " is not the service's success reply";
  } else {
    note = "the reply is not a JSON object";
  }
  return withExchangeOf(PalvoraError::createINVALID_REQUESTError(), reply, note);
}

std::string redactedUrl(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  std::size_t at = query + 1;
  // Values are escaped, so every '&' or '?' after the first '?' separates pairs (the GET form
  // of a query endpoint ending in '?' gives "...??st=").
  while (at <= url.size()) {
    std::size_t end = url.find_first_of("&?", at);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    const std::string key = pair.substr(0, equals);
    if (equals != std::string::npos && (key == "st" || key == "apiKey" || key == "password")) {
      out += key + "=***";
    } else {
      out += pair;
    }
    if (end == url.size()) break;
    out += url[end];
    at = end + 1;
  }
  return out;
}

}  // namespace palvora::detail

namespace palvora::detail {

std::optional<Bytes> rpcBody(const std::string& method, const nlohmann::json& parameters) {
  std::optional<std::string> params = compactJson(parameters);
  if (!params) return std::nullopt;
  std::string text = "{'method':'" + method + "','params':" + *params + "}";
  return Bytes(text.begin(), text.end());
}

platform::MultipartFile photoPart(const Bytes& photo) {
  return platform::MultipartFile{"Filedata", "file.jpg", "image/jpeg", photo};
}

}  // namespace palvora::detail

namespace palvora::detail {

std::optional<std::string> ownerToken(Engine& engine,
                                      const std::optional<std::string>& usersOwnToken) {
  engine.useSavedUserToken();
  if (usersOwnToken) return usersOwnToken;
  return engine.currentToken();
}

std::optional<std::string> ownerToken(const std::optional<std::string>& usersOwnToken) {
  return ownerToken(*defaultEngine(), usersOwnToken);
}

}  // namespace palvora::detail
