// The request value, the reply value and the one mapping of a reply to an error; perform()
// runs the stages of core/stages/ in order.
#include "core/Request.h"

#include <chrono>

#include "core/CacheMemory.h"
#include "core/Json.h"
#include "core/stages/Stages.h"
#include "palvora/PalvoraMobileConstants.h"

namespace palvora::detail {

namespace {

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
    // The header comes from whatever server answered, so at most 100 characters of it enter the
    // error text.
    text += ", " + type->substr(0, 100);
  }
  return text + ", a reply that is not the service's JSON)";
}

}  // namespace

namespace {

// Fills what a request captures of its engine.
void capture(Request& request, const std::shared_ptr<Engine>& engine) {
  // The engine must not be null. perform() works from these captured pointers and asks an engine
  // again only for those left empty.
  request.engine = engine;
  request.settings = engine->settings();
  request.transport = engine->transport();
  request.cacheDirectory = engine->cacheDirectory();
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
  request.refusal = call.refusal;
  capture(request, call.engine);
  return request;
}

Request requestTo(std::string method, std::string url,
                  std::map<std::string, std::string> parameters) {
  return requestTo(Call::ofDefault(), std::move(method), std::move(url), std::move(parameters));
}

// Marking the body as parsed keeps json() from ever reading http.body for this reply, and any JSON
// of its own is dropped so that the shared entry is the single source.
void Reply::setRemembered(std::shared_ptr<const ParsedEntry> entry) {
  parsed_ = true;
  json_.reset();
  remembered_ = std::move(entry);
}

// Parses on first use. The flag is set before parsing, so a body that is not JSON is tried once
// and then gives nullptr on each later call. The sink must be in place before the first call. The
// pointer refers into this reply or its shared entry, so it must not be used after takeJson() or
// setRemembered().
const nlohmann::json* Reply::json() const {
  if (remembered_) return &remembered_->json;
  if (!parsed_) {
    parsed_ = true;
    json_ = parseJson(http.body.data(), http.body.size(), sink_.get());
  }
  return json_ ? &*json_ : nullptr;
}

// The shared entry is read-only and may have other holders, so it is copied, while the reply's own
// JSON is moved out. An unparsable body gives a null JSON value. Afterwards json() returns
// nullptr, because the parsed flag stays set; map errors with replyError() or errorOf() before
// calling this.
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

namespace {

Reply performStages(Request request) {
  // A refused call sends nothing that would carry its credential; a plain download carries
  // none, so it goes on.
  if (request.refusal && request.authenticated) {
    Reply reply;
    reply.method = request.method;
    // The reply's URL stays empty on this path, and failureOf() later returns this error
    // unchanged.
    reply.invalid = std::move(request.refusal);
    return reply;
  }
  std::optional<std::string> url = composeUrl(request);
  if (!url) {
    Reply reply;
    reply.method = request.method;
    reply.invalid = PalvoraError::createINVALID_URLErrorWithString(request.settings->serviceBase);
    return reply;
  }
  // The lambda holds the request by reference, so it may run only while this function is active.
  return stages::throughCache(request, std::move(*url), [&request](std::string composed) {
    Reply reply = stages::withRetries(request, std::move(composed));
    // Set as soon as the network reply exists, before the cache stage or a mapping can trigger the
    // parse.
    reply.setElementSink(request.elementSink);
    return reply;
  });
}

}  // namespace

Reply perform(Request request) {
  // A request built by hand (not through requestTo) goes as the default engine has it now.
  if (!request.settings || !request.transport || !request.cacheDirectory) {
    const Engine& engine = *defaultEngine();
    if (!request.settings) request.settings = engine.settings();
    if (!request.transport) request.transport = engine.transport();
    if (!request.cacheDirectory) request.cacheDirectory = engine.cacheDirectory();
    if (!request.engine) request.engine = defaultEngine();
  }
  // These values are copied out first because the request is moved into performStages() below.
  // They are then put on the reply whichever stage produced it, since replyError() needs the rules
  // and engine, and withExchangeOf() needs to know that a credential was missing.
  const bool withoutCredential = request.authenticated && !request.token;
  const ReplyRules rules = request.rules;
  std::shared_ptr<Engine> engine = request.engine;
  // Without debug logging the timing and size counting are skipped, as only the trace uses them.
  if (!platform::logEnabled(platform::LogLevel::Debug)) {
    Reply reply = performStages(std::move(request));
    reply.withoutCredential = withoutCredential;
    reply.rules = rules;
    reply.engine = std::move(engine);
    return reply;
  }
  const auto started = std::chrono::steady_clock::now();
  const bool cacheable = request.cacheable;
  // Counts payload only: a 200-byte body with a 5000-byte file gives 5200, without headers or
  // multipart framing.
  std::size_t sent = request.body ? request.body->size() : 0;
  if (request.file) sent += request.file->content.size();
  Reply reply = performStages(std::move(request));
  reply.withoutCredential = withoutCredential;
  reply.rules = rules;
  reply.engine = std::move(engine);
  // Nothing crossed the wire when the cache answered.
  stages::trace(reply, cacheable, reply.fromCache || reply.cacheMiss ? 0 : sent, started);
  return reply;
}

namespace {

// The kind chosen here decides whether a retry is possible. A lost connection becomes Unreadable,
// which retryable() accepts because failureOf() records status 0. An invalid request becomes None,
// which it rejects, as the same request would fail again.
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

// The order matters: an error set before sending wins, then a cache answer or cache miss counts as
// no failure even though no transport reply may exist. Only what remains is read as a transport
// failure, and it is given status 0 and an empty service message.
std::optional<PalvoraError> failureOf(const Reply& reply) {
  if (reply.invalid) return reply.invalid;
  if (reply.fromCache || reply.cacheMiss || reply.http.received()) return std::nullopt;
  std::string what = stages::wordsFor(reply.http.failure);
  if (!reply.http.failureText.empty()) what += " (" + reply.http.failureText + ")";
  if (reply.http.failure == platform::TransportFailure::Cancelled) {
    return cancelledError(stages::describe(reply, what));
  }
  return PalvoraError::createIOError()
      .withExchange(0, "", stages::describe(reply, what))
      .withKind(kindOf(reply.http.failure));
}

namespace {

// True when the body is the service's error form: a JSON object with an "error" member.
bool isServiceError(const Reply& reply) {
  // Looser than isRefusal(): {"error":null} under status 404 still shows that the service itself
  // answered, so withExchangeOf() does not blame a foreign server.
  const nlohmann::json* json = reply.json();
  return json && json->is_object() && member(*json, MC_CONTENT_ERROR);
}

}  // namespace

// A status of 400 or more settles it without parsing. Below that the error member decides: under
// status 200, {"error":"x"} is a refusal, while {"error":null} and {"error":{}} are not. A
// redirect without an error member is not one either.
bool isRefusal(const Reply& reply) {
  if (!reply.http.received() || reply.cacheMiss) return false;
  if (reply.http.status >= 400) return true;
  const nlohmann::json* json = reply.json();
  const nlohmann::json* error = json ? member(*json, MC_CONTENT_ERROR) : nullptr;
  return error && !error->is_null() && !(error->is_object() && error->empty());
}

// Accepts both forms, {"error":"text"} and {"error":{"message":"text"}}. A message that is not a
// string counts as none.
std::string serviceMessageOf(const Reply& reply) {
  const nlohmann::json* json = reply.json();
  const nlohmann::json* error = json ? member(*json, MC_CONTENT_ERROR) : nullptr;
  if (!error) return "";
  if (error->is_string()) return error->get<std::string>();
  const nlohmann::json* message = member(*error, MC_CONTENT_MESSAGE);
  return message && message->is_string() ? message->get<std::string>() : "";
}

// Builds the detail from status, service message, note and explanation. A 401 with message "bad
// key" starts as HTTP 401 "bad key", followed by a colon and the reason. When there is also a
// note, the note comes first and a semicolon separates the two.
PalvoraError withExchangeOf(const PalvoraError& base, const Reply& reply, const std::string& note) {
  std::string message = serviceMessageOf(reply);
  const bool refusal = isRefusal(reply);
  std::string what = "HTTP " + std::to_string(reply.http.status);
  if (!message.empty()) what += " \"" + message + "\"";
  // What a newcomer needs to hear about a refusal: the setup step that was missed, a key the
  // service does not know, or a server that is not the service at all.
  std::string why;
  // The missing key is tested first because it explains a 401 better than an unknown key would.
  // The last branch needs both an empty message and no error member, for example a 404 with an
  // HTML page.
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
  // The message can be moved here because the detail already holds its own copy. A reply that is
  // no refusal gets kind Unreadable with its real status, so retryable() rejects it, unlike a
  // reply that was cut short.
  return base.withExchange(reply.http.status, std::move(message), stages::describe(reply, what))
      .withKind(refusal ? PalvoraError::Kind::ServiceRefused : PalvoraError::Kind::Unreadable);
}

// The parameter is unused but needed to match RefusalError; withExchangeOf() still puts the
// service's message on the error.
PalvoraError invalidRequest(const std::string&) {
  return PalvoraError::createINVALID_REQUESTError();
}

PalvoraError notRegistered(const std::string& serviceMessage) {
  return PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(serviceMessage);
}

// The three finish calls test different values of one setting, so the engine's token switch
// happens at most once per call. Calling this twice for one reply can repeat the switch.
std::optional<PalvoraError> replyError(const Reply& reply) {
  using Finish = ReplyRules::Finish;
  const ReplyRules& rules = reply.rules;
  auto finish = [&](bool when) {
    if (when && reply.engine) reply.engine->finish();
  };
  if (std::optional<PalvoraError> failure = failureOf(reply)) {
    // With no reply at all, only Always applies; OnReply and OnSuccess leave the token as it is.
    finish(rules.finish == Finish::Always);
    return failure;
  }
  finish(rules.finish == Finish::Always || rules.finish == Finish::OnReply);
  std::optional<PalvoraError> error;
  if (isRefusal(reply)) {
    error = withExchangeOf(rules.refused(serviceMessageOf(reply)), reply);
  } else if (!reply.cacheMiss && !reply.json() && (rules.readsMember || rules.unreadable)) {
    error = withExchangeOf(rules.readsMember ? PalvoraError::createJSON_GETErrorWithString(
                                                   std::string(rules.readsMember))
                                             : rules.unreadable(""),
                           reply,
                           "the reply is not JSON, or nested deeper than " +
                               std::to_string(kMaxJsonDepth) + " levels");
  } else if (rules.objectOnly) {
    error = notSuccessOf(reply);
  }
  // This must come last, because only now is it known whether the reply counts as a success.
  finish(!error && rules.finish == Finish::OnSuccess);
  return error;
}

// Ignores the reply's rules and never touches the engine's token. A body that is not JSON passes
// as long as the status is below 400.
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
  // The missing JSON is checked before the status, so a 302 with an HTML page names the server
  // that answered, while a 302 with a JSON body reports its status.
  if (!json) {
    note = noServiceAnswered(reply);
  } else if (!success) {
    note = "HTTP " + std::to_string(reply.http.status) + " is not the service's success reply";
  } else {
    note = "the reply is not a JSON object";
  }
  return withExchangeOf(PalvoraError::createINVALID_REQUESTError(), reply, note);
}

namespace {

// A URL can carry a whole object (a create's content): errors and log lines show its first
// kMaxShownUrlBytes and its size.
std::string shownUrl(std::string url, std::size_t size) {
  if (url.size() <= kMaxShownUrlBytes) return url;
  url.resize(kMaxShownUrlBytes);
  return url + "... (" + std::to_string(size) + " bytes)";
}

}  // namespace

std::string redactedUrl(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return shownUrl(url, url.size());
  std::string out = url.substr(0, query + 1);
  std::size_t at = query + 1;
  // Values are escaped, so every '&' or '?' after the first '?' separates pairs (the GET form
  // of a query endpoint ending in '?' gives "...??st=").
  while (at <= url.size() && out.size() <= kMaxShownUrlBytes) {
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
  return shownUrl(std::move(out), url.size());
}

}  // namespace palvora::detail

namespace palvora::detail {

// Method "find" with parameters {"a":1} gives {'method':'find','params':{"a":1}}. The method name
// is inserted as it stands, so pass one that needs no escaping.
std::optional<Bytes> rpcBody(const std::string& method, const nlohmann::json& parameters) {
  std::optional<std::string> params = compactJson(parameters);
  if (!params) return std::nullopt;
  std::string text = "{'method':'" + method + "','params':" + *params + "}";
  return Bytes(text.begin(), text.end());
}

// The field name, file name and type are fixed; the bytes are not inspected.
platform::MultipartFile photoPart(const Bytes& photo) {
  return platform::MultipartFile{"Filedata", "file.jpg", "image/jpeg", photo};
}

}  // namespace palvora::detail

namespace palvora::detail {

// The saved token is switched in before the early return, so the engine's current token can change
// even when the user's own token is the one returned. Without one, that same switch determines
// what currentToken() gives.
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
