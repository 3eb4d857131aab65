#include "palvora/PalvoraClient.h"

#include <cstdlib>
#include <cstring>

#include "core/ClientState.h"
#include "core/Engine.h"
#include "core/Json.h"
#include "core/Request.h"
#include "core/UrlEscape.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"
#include "platform/Log.h"

namespace platform = palvora::platform;
namespace detail = palvora::detail;

namespace {

constexpr const char* kEmulatorUrlVariable = "PALVORA_EMULATOR_URL";

// The shared instance; everything else the static API configures is the default engine's.
struct SharedInstance {
  detail::Mutex mutex;
  std::shared_ptr<PalvoraClient> instance GUARDED_BY(mutex);
};

SharedInstance& shared() {
  static SharedInstance* s = new SharedInstance();  // never destroyed: usable during exit
  return *s;
}

detail::Engine& engine() { return *detail::defaultEngine(); }

// The outcome of a public sender: the body whatever the HTTP status (the operations judge
// it), or the failure when no reply came. A cache-only miss is no body and no error.
std::optional<PalvoraClient::Bytes> finishSend(detail::Reply reply,
                                               std::optional<PalvoraError>* error) {
  // The error pointer may be null, in which case the failure shows only as an absent body.
  if (std::optional<PalvoraError> failure = detail::failureOf(reply)) {
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  // Clears whatever an earlier call left in the caller's variable, so an absent body with an
  // absent error can be read as a cache miss.
  if (error) error->reset();
  if (reply.cacheMiss) return std::nullopt;
  return std::move(reply.http.body);
}

detail::Request senderRequest(const std::string& method, const std::string& url,
                              const PalvoraClient::Parameters& parameters) {
  detail::Request request = detail::requestTo(detail::Call::ofDefault(), method, url, parameters);
  // An application's own POST may change something: it is never sent twice.
  request.isWrite = method != "GET" && method != "HEAD";
  return request;
}

}  // namespace

namespace palvora::detail {

void forgetServiceAddress() { defaultEngine()->forgetServiceAddress(); }

}  // namespace palvora::detail

void PalvoraClient::initWithApiKey(const std::string& apiKey) {
  palvora::detail::applyLogLevelFromEnvironment();
  sharedInstance();
  engine().setApiKey(apiKey);
  const char* emulator = std::getenv(kEmulatorUrlVariable);
  if (!emulator || !*emulator) return;
  const std::string value(emulator, ::strnlen(emulator, 2048));
  std::optional<detail::ServiceAddress> address = detail::parseServiceAddress(value);
  // The variable points the library at an emulator on this machine only; every other case is
  // said once, so that the application does not silently talk to another address.
  std::string ignored;
  if (engine().serviceBaseSetByApplication()) {
    ignored = "the application set the service address with setServiceBaseUrl";
  } else if (!address) {
    ignored = "it is not an http:// or https:// address of the form scheme://host[:port]";
  } else if (!detail::isLoopbackHost(address->host)) {
    ignored = "it does not name this machine (127.0.0.0/8, ::1 or localhost)";
  }
  if (!ignored.empty()) {
    platform::log(platform::LogLevel::Warning, std::string(kEmulatorUrlVariable) +
                                                   " is ignored: " + ignored + "; requests go to " +
                                                   engine().serviceBaseUrl());
    return;
  }
  engine().setServiceBaseUrl(address->base, false);
}

std::string PalvoraClient::version() { return PALVORA_VERSION; }

void PalvoraClient::setServiceBaseUrl(const std::string& url) { engine().setServiceBaseUrl(url); }

std::string PalvoraClient::serviceBaseUrl() { return engine().serviceBaseUrl(); }

void PalvoraClient::setOptions(const PalvoraClientOptions& options) {
  engine().setOptions(options);
}

PalvoraClientOptions PalvoraClient::options() { return engine().options(); }

std::optional<std::string> PalvoraClient::getApiKey() { return engine().apiKey(); }

std::shared_ptr<PalvoraClient> PalvoraClient::sharedInstance() {
  detail::MutexLock lock(shared().mutex);
  if (!shared().instance) {
    shared().instance.reset(new PalvoraClient());
    engine().setCachePolicy(0);
  }
  return shared().instance;
}

void PalvoraClient::setLoggedUserSecurityToken() { engine().useSavedUserToken(); }

void PalvoraClient::finish() { engine().finish(); }

std::optional<std::string> PalvoraClient::currentSecurityToken() { return engine().currentToken(); }

void PalvoraClient::setCacheType(std::int32_t type) { engine().setCachePolicy(type); }

std::int32_t PalvoraClient::classCacheType() { return engine().cachePolicy(); }

// Removes the cached entry files; the stored current user is kept.
void PalvoraClient::deleteCacheResults() { PalvoraCache::clearCache(); }

// The leading '&' means this text belongs after a query that already has a parameter.
std::string PalvoraClient::addSDKParameters() const { return "&sdk=ios&sdkVersion=v.1.1.0"; }

std::string PalvoraClient::escapeParameterValue(const std::string& value) {
  return detail::escaped(value, detail::KeptCharacters::ParameterValue);
}

std::string PalvoraClient::URLWithBaseString(const std::string& baseString,
                                             const Parameters& parameters) {
  detail::Request request =
      detail::requestTo(detail::Call::ofDefault(), "GET", baseString, parameters);
  return detail::composeUrl(request).value_or(baseString);
}

std::string PalvoraClient::URLAPIKEYWithBaseString(const std::string& baseString,
                                                   const Parameters& parameters) {
  detail::Request request =
      detail::requestTo(detail::Call::ofDefault(), "GET", baseString, parameters);
  request.credentialKey = detail::CredentialKey::ApiKey;
  return detail::composeUrl(request).value_or(baseString);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendHttpGETWithUrlString(
    const std::string& urlString, std::optional<PalvoraError>* error) {
  // The caller composed the query; only what cannot stand in a URL is escaped.
  detail::Request request =
      senderRequest("GET", detail::escaped(urlString, detail::KeptCharacters::UrlText), {});
  // The URL already carries the caller's query and the parameter list is empty, so the credential
  // has to join that query.
  request.joinCredentialToQuery = true;
  return finishSend(detail::perform(std::move(request)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendHttpPostWithUrlString(
    const std::string& urlString, const Parameters& parametersMap,
    std::optional<PalvoraError>* error) {
  return finishSend(detail::perform(senderRequest("POST", urlString, parametersMap)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendWithUrl(const std::string& url,
                                                               const Parameters& parametersMap,
                                                               const std::string& httpMethod,
                                                               bool isCacheEnable,
                                                               std::optional<PalvoraError>* error) {
  detail::Request request = senderRequest(httpMethod, url, parametersMap);
  // With caching enabled the result may be absent without an error, when finishSend meets a cache
  // miss.
  request.cacheable = isCacheEnable;
  return finishSend(detail::perform(std::move(request)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendAPIKEYWithUrl(
    const std::string& url, const Parameters& parametersMap, const std::string& httpMethod,
    bool isCacheEnable, std::optional<PalvoraError>* error) {
  detail::Request request = senderRequest(httpMethod, url, parametersMap);
  // Apart from this line the request is the same as in sendWithUrl.
  request.credentialKey = detail::CredentialKey::ApiKey;
  request.cacheable = isCacheEnable;
  return finishSend(detail::perform(std::move(request)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendForOpenSocialWithUrl(
    const std::string& url, const std::string& rest, const nlohmann::json& parametersMap,
    const std::string& httpMethod, std::optional<PalvoraError>* error) {
  // The body is built first, so parameters that cannot be written are reported as a
  // JSON_PUT_EXCEPTION for "params" and nothing is sent.
  std::optional<detail::Bytes> body = detail::rpcBody(rest, parametersMap);
  if (!body) {
    if (error) *error = PalvoraError::createJSON_PUTErrorWithString("params", std::nullopt);
    return std::nullopt;
  }
  detail::Request request = senderRequest(httpMethod, url, {});
  request.body = std::move(body);
  return finishSend(detail::perform(std::move(request)), error);
}

// The method argument is ignored and the upload goes out as POST. The error argument is not
// touched, not even reset, so a caller must not read it afterwards.
std::optional<PalvoraClient::Bytes> PalvoraClient::sendWithHttpBoddy(
    const Bytes& body, const std::string& url, const Parameters& parametersMap,
    const std::string& /*httpMethod*/, std::optional<PalvoraError>* /*error*/) {
  detail::Request request = senderRequest("POST", url, parametersMap);
  request.file = detail::photoPart(body);
  // The upload reports failure only through its absent result.
  return finishSend(detail::perform(std::move(request)), nullptr);
}
