#include "palvora/PalvoraClient.h"

#include <cstdlib>

#include "core/ClientState.h"
#include "core/Json.h"
#include "core/Request.h"
#include "palvora/common/ThreadSafety.h"
#include "core/UrlEscape.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraPlatform.h"
#include "platform/Log.h"

namespace platform = palvora::platform;
namespace detail = palvora::detail;

namespace {

constexpr const char* kSecurityTokenItem = "currentUserToken";
constexpr const char* kEmulatorUrlVariable = "PALVORA_EMULATOR_URL";

// The process-wide client state. Every read and replacement happens under `mutex`, so a
// request captures one consistent token, address and set of options.
struct ClientState {
  detail::Mutex mutex;
  std::optional<std::string> apiKey GUARDED_BY(mutex);
  std::optional<std::string> securityToken GUARDED_BY(mutex);
  std::int32_t cacheType GUARDED_BY(mutex) = 0;
  std::shared_ptr<PalvoraClient> instance GUARDED_BY(mutex);
  // The service address set at run time (absent: the build-time one), and whether it is usable.
  std::optional<std::string> serviceBase GUARDED_BY(mutex);
  bool serviceBaseValid GUARDED_BY(mutex) = true;
  bool serviceBaseSetByApplication GUARDED_BY(mutex) = false;
  PalvoraClientOptions options GUARDED_BY(mutex);
};

ClientState& state() {
  static ClientState* s = new ClientState();  // never destroyed: usable during process exit
  return *s;
}

bool isDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Address {
  std::string base;  // scheme://host[:port], no trailing slash
  std::string host;  // as written, brackets of an IPv6 literal removed
};

// scheme://host[:port] with an optional trailing '/', http or https, no path, query,
// fragment or user information.
std::optional<Address> parseAddress(const std::string& url) {
  std::string text = url;
  if (!text.empty() && text.back() == '/') text.pop_back();
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = text.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string authority = text.substr(schemeEnd + 3);
  if (authority.empty() || authority.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  std::string host;
  std::string port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!isDigits(port)) return std::nullopt;
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return std::nullopt;
    }
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (!isDigits(port)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
      if (!ok) return std::nullopt;
    }
  }
  if (!port.empty() && (port.size() > 5 || std::stoi(port) > 65535)) return std::nullopt;
  return Address{text, host};
}

// 127.0.0.0/8, ::1 or localhost: an emulator on this machine.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    std::size_t dot = host.find('.', at);
    std::string part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (!isDigits(part) || part.size() > 3 || std::stoi(part) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

void setBaseLocked(const std::string& url) REQUIRES(state().mutex) {
  std::optional<Address> address = parseAddress(url);
  state().serviceBase = address ? address->base : url;
  state().serviceBaseValid = address.has_value();
}

// The outcome of a public sender: the body whatever the HTTP status (the operations judge
// it), or the failure when no reply came. A cache-only miss is no body and no error.
std::optional<PalvoraClient::Bytes> finishSend(detail::Reply reply,
                                               std::optional<PalvoraError>* error) {
  if (std::optional<PalvoraError> failure = detail::failureOf(reply)) {
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  if (error) error->reset();
  if (reply.cacheMiss) return std::nullopt;
  return std::move(reply.http.body);
}

detail::Request senderRequest(const std::string& method, const std::string& url,
                              const PalvoraClient::Parameters& parameters) {
  detail::Request request = detail::requestTo(method, url, parameters);
  // An application's own POST may change something: it is never sent twice.
  request.isWrite = method != "GET" && method != "HEAD";
  return request;
}

}  // namespace

namespace palvora::detail {

bool appendServiceBaseUrl(std::string& url) {
  detail::MutexLock lock(state().mutex);
  if (!state().serviceBase) {
    url += PALVORA_SERVICE_BASE_URL;
  } else if (state().serviceBaseValid) {
    url += *state().serviceBase;
  } else {
    return false;
  }
  return true;
}

std::string rawServiceBaseUrl() {
  detail::MutexLock lock(state().mutex);
  return state().serviceBase.value_or(PALVORA_SERVICE_BASE_URL);
}

void forgetServiceAddress() {
  detail::MutexLock lock(state().mutex);
  state().serviceBase.reset();
  state().serviceBaseValid = true;
  state().serviceBaseSetByApplication = false;
}

}  // namespace palvora::detail

void PalvoraClient::initWithApiKey(const std::string& apiKey) {
  palvora::detail::applyLogLevelFromEnvironment();
  sharedInstance();
  const char* emulator = std::getenv(kEmulatorUrlVariable);
  std::optional<Address> emulatorAddress;
  if (emulator && *emulator) emulatorAddress = parseAddress(emulator);
  detail::MutexLock lock(state().mutex);
  state().apiKey = apiKey;
  state().securityToken = apiKey;
  if (!state().serviceBaseSetByApplication && emulatorAddress &&
      isLoopbackHost(emulatorAddress->host)) {
    state().serviceBase = emulatorAddress->base;
    state().serviceBaseValid = true;
  }
}

void PalvoraClient::setServiceBaseUrl(const std::string& url) {
  detail::MutexLock lock(state().mutex);
  setBaseLocked(url);
  state().serviceBaseSetByApplication = true;
}

std::string PalvoraClient::serviceBaseUrl() { return detail::rawServiceBaseUrl(); }

void PalvoraClient::setOptions(const PalvoraClientOptions& options) {
  detail::MutexLock lock(state().mutex);
  state().options = options;
}

PalvoraClientOptions PalvoraClient::options() {
  detail::MutexLock lock(state().mutex);
  return state().options;
}

std::optional<std::string> PalvoraClient::getApiKey() {
  detail::MutexLock lock(state().mutex);
  return state().apiKey;
}

std::shared_ptr<PalvoraClient> PalvoraClient::sharedInstance() {
  detail::MutexLock lock(state().mutex);
  if (!state().instance) {
    state().instance.reset(new PalvoraClient());
    state().cacheType = 0;
  }
  return state().instance;
}

void PalvoraClient::setLoggedUserSecurityToken() {
  std::optional<std::string> saved = palvora::platform::credentials()->read(kSecurityTokenItem);
  detail::MutexLock lock(state().mutex);
  // Before configuration, or with no signed-in user, the current token stays as it is.
  if (saved && state().securityToken) state().securityToken = *saved;
}

void PalvoraClient::finish() {
  detail::MutexLock lock(state().mutex);
  if (state().apiKey) state().securityToken = state().apiKey;
}

std::optional<std::string> PalvoraClient::currentSecurityToken() {
  detail::MutexLock lock(state().mutex);
  return state().securityToken;
}

void PalvoraClient::setCacheType(std::int32_t type) {
  detail::MutexLock lock(state().mutex);
  state().cacheType = type;
}

std::int32_t PalvoraClient::classCacheType() {
  detail::MutexLock lock(state().mutex);
  return state().cacheType;
}

void PalvoraClient::deleteCacheResults() { PalvoraCache::clearCache(); }

std::string PalvoraClient::addSDKParameters() const { return "&sdk=ios&sdkVersion=v.1.1.0"; }

std::string PalvoraClient::escapeParameterValue(const std::string& value) {
  return detail::escaped(value, detail::KeptCharacters::ParameterValue);
}

std::string PalvoraClient::URLWithBaseString(const std::string& baseString,
                                             const Parameters& parameters) {
  detail::Request request = detail::requestTo("GET", baseString, parameters);
  return detail::composeUrl(request).value_or(baseString);
}

std::string PalvoraClient::URLAPIKEYWithBaseString(const std::string& baseString,
                                                   const Parameters& parameters) {
  detail::Request request = detail::requestTo("GET", baseString, parameters);
  request.credentialKey = detail::CredentialKey::ApiKey;
  return detail::composeUrl(request).value_or(baseString);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendHttpGETWithUrlString(
    const std::string& urlString, std::optional<PalvoraError>* error) {
  // The caller composed the query; only what cannot stand in a URL is escaped.
  detail::Request request =
      senderRequest("GET", detail::escaped(urlString, detail::KeptCharacters::UrlText), {});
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
  request.cacheable = isCacheEnable;
  return finishSend(detail::perform(std::move(request)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendAPIKEYWithUrl(
    const std::string& url, const Parameters& parametersMap, const std::string& httpMethod,
    bool isCacheEnable, std::optional<PalvoraError>* error) {
  detail::Request request = senderRequest(httpMethod, url, parametersMap);
  request.credentialKey = detail::CredentialKey::ApiKey;
  request.cacheable = isCacheEnable;
  return finishSend(detail::perform(std::move(request)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendForOpenSocialWithUrl(
    const std::string& url, const std::string& rest, const nlohmann::json& parametersMap,
    const std::string& httpMethod, std::optional<PalvoraError>* error) {
  std::optional<detail::Bytes> body = detail::rpcBody(rest, parametersMap);
  if (!body) {
    if (error) *error = PalvoraError::createJSON_PUTErrorWithString("params", std::nullopt);
    return std::nullopt;
  }
  detail::Request request = senderRequest(httpMethod, url, {});
  request.body = std::move(body);
  return finishSend(detail::perform(std::move(request)), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendWithHttpBoddy(
    const Bytes& body, const std::string& url, const Parameters& parametersMap,
    const std::string& /*httpMethod*/, std::optional<PalvoraError>* /*error*/) {
  detail::Request request = senderRequest("POST", url, parametersMap);
  request.file = detail::photoPart(body);
  // The upload reports failure only through its absent result.
  return finishSend(detail::perform(std::move(request)), nullptr);
}
