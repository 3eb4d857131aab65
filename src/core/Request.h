// The way of a request: an operation builds a Request value from its Call (core/Engine.h),
// capturing everything the request needs of its engine; perform() runs it through the stages
// (address, credential, cache lookup, transport, cache store) and hands back a Reply value,
// which the operation maps to its result in one place. Nothing on the way reads process-wide
// or thread-local state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Engine.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraPlatform.h"

namespace palvora::detail {

struct ParsedEntry;  // core/CacheMemory.h
class ElementSink;   // core/Json.h

using Bytes = std::vector<std::uint8_t>;

// Which query parameter carries the request's credential.
enum class CredentialKey { SecurityToken, ApiKey };

// Makes the error an operation reports for a refusal, from the service's message.
using RefusalError = PalvoraError (*)(const std::string& serviceMessage);
// INVALID_REQUEST: the refusal of every operation that names no other.
PalvoraError invalidRequest(const std::string& serviceMessage);
// NOT_REGISTERED_EMAIL with the service's message: a refused sign-in.
PalvoraError notRegistered(const std::string& serviceMessage);

// How the one mapping (replyError) reads an operation's reply, as data on its request: the
// error of a refusal, what a success must hold, and when the engine's token goes back to the
// API key (the token switch of the classic API).
struct ReplyRules {
  RefusalError refused = invalidRequest;
  // A success whose body does not read as JSON fails with JSON_GET_EXCEPTION naming this
  // member (when set), or with `unreadable` (when set); otherwise any body is a success.
  const char* readsMember = nullptr;
  RefusalError unreadable = nullptr;
  // Only the service's JSON object under a success status is a success (a delete).
  bool objectOnly = false;
  enum class Finish {
    Never,      // the operation decides
    OnSuccess,  // once the reply was a success
    OnReply,    // once any reply arrived (a refusal included)
    Always,     // whatever came, or did not
  };
  Finish finish = Finish::Never;
};

struct Request {
  std::string method;
  // Where the request goes: a URL formed from the build-time service address (as the public
  // endpoint constants are), whose address is replaced by the one in force, or any other URL,
  // which is used as it is.
  std::string url;
  // Parameters written before the credential, in this order, escaped as path values (the
  // queries whose endpoint ends in '?').
  std::vector<std::pair<std::string, std::string>> leading;
  // Parameters written after the credential and the SDK identification, in key order.
  std::map<std::string, std::string> parameters;
  CredentialKey credentialKey = CredentialKey::SecurityToken;
  // How the credential joins the URL: "?st=" after whatever the URL holds (false), or "&st="
  // when the URL already holds a query (true; the GET form, whose callers compose the query).
  bool joinCredentialToQuery = false;
  // The token the request goes with, captured when the request is built.
  std::optional<std::string> token;
  // False for a plain resource download: no credential and no SDK identification.
  bool authenticated = true;
  std::optional<std::string> contentType = std::string("application/json");
  std::optional<Bytes> body;
  std::optional<platform::MultipartFile> file;
  // A request that changes something: sent on a fresh connection, exactly once.
  bool isWrite = false;
  // A read that may be sent again: tried up to the client options' maxAttempts after no reply,
  // 429 or 503. Only the reads set it (search, get, count, location and user search, photo
  // downloads); a request that is also a write is never retried.
  bool idempotent = false;
  // How the reply maps to an error (replyError).
  ReplyRules rules;
  // Whether the cache policy applies (the content search only).
  bool cacheable = false;
  // The operation maps only the parsed reply, never its bytes: a cache hit on an entry kept
  // parsed in memory hands over no copy of the bytes.
  bool mapsParsedOnly = false;
  // Takes the elements of one member of the reply from the network while it is parsed (a
  // search maps its entries as they are read); a reply from the cache is parsed without it.
  std::shared_ptr<ElementSink> elementSink;
  // Stops the request when cancelled (may be null).
  std::shared_ptr<platform::CancellationToken> cancellation;
  // Told how much of the file part went out (requests with a file only).
  platform::UploadProgress uploadProgress;
  // Set when the request's call was refused (a signed-out session's): nothing is sent and the
  // reply carries this error as `invalid`.
  std::optional<PalvoraError> refusal;

  // What the request captured of its engine when it was built: the service address, options
  // and cache policy, the transport and the cache directory. Never null once built by
  // requestTo (perform fills a request built by hand from the default engine).
  std::shared_ptr<const EngineSettings> settings;
  std::shared_ptr<platform::HttpTransport> transport;
  std::shared_ptr<platform::CacheDirectory> cacheDirectory;
  // The engine whose token switch the rules' finish acts on.
  std::shared_ptr<Engine> engine;
};

// A request to `url` for `call`: its engine's settings and services, its token (the call's
// credential, else the engine's current token), its cancellation and upload progress, all
// captured now.
Request requestTo(const Call& call, std::string method, std::string url,
                  std::map<std::string, std::string> parameters = {});
// The same for the default engine.
Request requestTo(std::string method, std::string url,
                  std::map<std::string, std::string> parameters = {});

struct Reply {
  std::string method;
  std::string url;  // as composed and sent (empty when it could not be composed)
  platform::HttpReply http;
  // Set when nothing was sent: no URL could be composed (INVALID_URL), or the request's call
  // was refused (its refusal).
  std::optional<PalvoraError> invalid;
  bool fromCache = false;
  // The cache-only policy found no entry: nothing was sent, and this is not an error.
  bool cacheMiss = false;
  // How many times the request went to the transport (more than 1 after retries).
  int attempts = 0;
  // The request carried no credential: its engine had no API key (initWithApiKey not called).
  bool withoutCredential = false;
  // The request's rules and engine, for replyError.
  ReplyRules rules;
  std::shared_ptr<Engine> engine;

  // The body parsed as JSON (once), nullptr when it is not JSON or too deeply nested.
  const nlohmann::json* json() const;
  // Takes the parsed body out (for mappings that keep parts of it) and releases the raw body;
  // a shared parsed body is copied.
  nlohmann::json takeJson();
  // Sets the parsed body to that of an entry of the cache's memory, shared read-only: a mapping
  // copies what it keeps of it (see remembered) instead of taking it.
  void setRemembered(std::shared_ptr<const ParsedEntry> entry);
  // The entry of the cache's memory the parsed body belongs to; null for a body of its own.
  const std::shared_ptr<const ParsedEntry>& remembered() const { return remembered_; }
  // The sink the body is parsed with (see Request::elementSink), set before it is parsed.
  void setElementSink(std::shared_ptr<ElementSink> sink) { sink_ = std::move(sink); }
  const std::shared_ptr<ElementSink>& elementSink() const { return sink_; }

 private:
  std::shared_ptr<ElementSink> sink_;
  mutable bool parsed_ = false;
  mutable std::optional<nlohmann::json> json_;
  std::shared_ptr<const ParsedEntry> remembered_;
};

// `url` with the build-time service address replaced by the one `settings` hold (other URLs
// as they are); nullopt when that address is malformed.
std::optional<std::string> withServiceAddress(const EngineSettings& settings,
                                              const std::string& url);

// Composes the request's URL with its captured service address and escapes its parameters.
// nullopt when that address is malformed.
std::optional<std::string> composeUrl(const Request& request);

// Runs the request through every stage.
Reply perform(Request request);

// The wait a reply's Retry-After header asks for (delta-seconds or an HTTP date, measured
// from `now`); nullopt when there is none or it cannot be read.
std::optional<std::chrono::milliseconds> retryAfterOf(const platform::HttpReply& reply,
                                                      std::chrono::system_clock::time_point now);

// The error for a reply that did not arrive (IO_EXCEPTION, or INVALID_URL when nothing could
// be sent); nullopt when a reply arrived or the cache answered.
std::optional<PalvoraError> failureOf(const Reply& reply);

// IO_EXCEPTION of kind Cancelled: "The request was cancelled", with `detail`.
PalvoraError cancelledError(std::string detail);

// True when the reply is the service refusing: an HTTP status of 400 or more, or a body that
// is the service's error object.
bool isRefusal(const Reply& reply);
// The service's message of a refusal (its error.message), empty when none.
std::string serviceMessageOf(const Reply& reply);
// `base` carrying the reply's status, the service's message and the detail (with `note`, when
// given, after the status).
PalvoraError withExchangeOf(const PalvoraError& base, const Reply& reply,
                            const std::string& note = "");

// The one mapping of a reply to its error under the request's rules: failureOf when nothing
// came; a refusal made by rules.refused with the status, the service's message and the detail;
// a success that does not read as the rules require; nullopt for a success (and a cache-only
// miss). Applies the rules' token switch on the way.
std::optional<PalvoraError> replyError(const Reply& reply);

// The error of any reply that is not a success: failureOf, else a refusal made by `refused`,
// carrying the status, the service's message and the detail.
std::optional<PalvoraError> errorOf(const Reply& reply, RefusalError refused = invalidRequest);

// For an operation whose success reply is a JSON object (delete): the error of a reply that
// is not one (a redirect, an empty or non-JSON body), INVALID_REQUEST with the exchange;
// nullopt for a JSON object under a success status.
std::optional<PalvoraError> notSuccessOf(const Reply& reply);

// The URL with the values of st, apiKey and password shown as ***, cut after its first
// kMaxShownUrlBytes with its size said.
constexpr std::size_t kMaxShownUrlBytes = 4096;
std::string redactedUrl(const std::string& url);

}  // namespace palvora::detail

namespace palvora::detail {

// The RPC body {'method':'<method>','params':<parameters as compact JSON>}; nullopt when the
// parameters cannot be written as JSON.
std::optional<Bytes> rpcBody(const std::string& method, const nlohmann::json& parameters);
// The one file part of a photo upload.
platform::MultipartFile photoPart(const Bytes& photo);

}  // namespace palvora::detail

namespace palvora::detail {

// The token for requests that name a user as owner (setOwner, add with a user, the owner
// conditions of a query): that user's own token when this process signed it in, otherwise the
// signed-in user's saved token. The saved token also becomes the engine's current token, the
// visible state the client reports; the requests themselves carry what this returns.
std::optional<std::string> ownerToken(Engine& engine,
                                      const std::optional<std::string>& usersOwnToken);
// The same with the default engine (the classic API's setOwner and owner conditions).
std::optional<std::string> ownerToken(const std::optional<std::string>& usersOwnToken);

}  // namespace palvora::detail
