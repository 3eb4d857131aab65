#include "palvora/PalvoraClient.h"

#include <mutex>

#include "core/Json.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraPlatform.h"

namespace platform = palvora::platform;

namespace {

constexpr const char* kSecurityTokenItem = "currentUserToken";

// The process-wide client state. Every read and replacement happens under `mutex`, so a
// request composes its URL from one consistent token.
struct ClientState {
  std::mutex mutex;
  std::optional<std::string> apiKey;
  std::optional<std::string> securityToken;
  std::int32_t cacheType = 0;
  std::shared_ptr<PalvoraClient> instance;
};

ClientState& state() {
  static ClientState* s = new ClientState();  // never destroyed: usable during process exit
  return *s;
}

std::optional<PalvoraClient::Bytes> finishSend(std::optional<PalvoraClient::Bytes> body,
                                               std::optional<PalvoraError>* error) {
  if (error) {
    if (body) {
      error->reset();
    } else {
      *error = PalvoraError::createIOError();
    }
  }
  return body;
}

// Characters that cannot stand in a URL as they are; the GET sender escapes only these and
// leaves the query its caller composed otherwise untouched.
bool illegalInUrl(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string escapeIllegalUrlCharacters(const std::string& url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (illegalInUrl(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

platform::HttpRequest jsonRequest(const std::string& method, const std::string& url) {
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.contentType = "application/json";
  return request;
}

}  // namespace

void PalvoraClient::initWithApiKey(const std::string& apiKey) {
  sharedInstance();
  std::lock_guard<std::mutex> lock(state().mutex);
  state().apiKey = apiKey;
  state().securityToken = apiKey;
}

std::optional<std::string> PalvoraClient::getApiKey() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().apiKey;
}

std::shared_ptr<PalvoraClient> PalvoraClient::sharedInstance() {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().instance) {
    state().instance.reset(new PalvoraClient());
    state().cacheType = 0;
  }
  return state().instance;
}

void PalvoraClient::setLoggedUserSecurityToken() {
  std::optional<std::string> saved = palvora::platform::credentials()->read(kSecurityTokenItem);
  std::lock_guard<std::mutex> lock(state().mutex);
  // Before configuration, or with no signed-in user, the current token stays as it is.
  if (saved && state().securityToken) state().securityToken = *saved;
}

void PalvoraClient::finish() {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (state().apiKey) state().securityToken = state().apiKey;
}

std::optional<std::string> PalvoraClient::currentSecurityToken() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().securityToken;
}

void PalvoraClient::setCacheType(std::int32_t type) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().cacheType = type;
}

std::int32_t PalvoraClient::classCacheType() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().cacheType;
}

void PalvoraClient::deleteCacheResults() { PalvoraCache::clearCache(); }

std::string PalvoraClient::addSDKParameters() const { return "&sdk=ios&sdkVersion=v.1.1.0"; }

std::string PalvoraClient::escapeParameterValue(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '\'';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

namespace {

std::string composeUrl(const PalvoraClient& client, const std::string& base, const char* tokenKey,
                       const PalvoraClient::Parameters& parameters) {
  std::string url = base;
  url += tokenKey;
  url += PalvoraClient::currentSecurityToken().value_or("");
  url += client.addSDKParameters();
  for (const auto& [key, value] : parameters) {
    url += '&';
    url += key;
    url += '=';
    url += PalvoraClient::escapeParameterValue(value);
  }
  return url;
}

// Sends a composed request, letting the process-wide cache policy decide when caching is on.
std::optional<PalvoraClient::Bytes> sendComposed(const platform::HttpRequest& request,
                                                 bool isCacheEnable,
                                                 std::optional<PalvoraError>* error) {
  if (!isCacheEnable) {
    return finishSend(platform::transport()->send(request), error);
  }
  const std::string& key = request.url;
  const std::int32_t policy = PalvoraClient::classCacheType();
  std::optional<PalvoraClient::Bytes> body;
  bool sentAndFailed = false;
  switch (policy) {
    case CacheTypeCacheOnly:
      body = PalvoraCache::getFromCacheWithKey(key);
      break;
    case CacheTypeCacheElseNetwork:
      body = PalvoraCache::getFromCacheWithKey(key);
      if (!body) {
        body = platform::transport()->send(request);
        sentAndFailed = !body;
      }
      break;
    case CacheTypeNetworkElseCache:
      body = platform::transport()->send(request);
      if (!body) body = PalvoraCache::getFromCacheWithKey(key);
      break;
    default:
      body = platform::transport()->send(request);
      sentAndFailed = !body;
      break;
  }
  if (body) PalvoraCache::addToCacheWithKey(key, body);
  if (error) {
    if (sentAndFailed || (policy == CacheTypeNetworkElseCache && !body)) {
      *error = PalvoraError::createIOError();
    } else {
      error->reset();
    }
  }
  return body;
}

}  // namespace

std::string PalvoraClient::URLWithBaseString(const std::string& baseString,
                                             const Parameters& parameters) {
  return composeUrl(*this, baseString, "?st=", parameters);
}

std::string PalvoraClient::URLAPIKEYWithBaseString(const std::string& baseString,
                                                   const Parameters& parameters) {
  return composeUrl(*this, baseString, "?apiKey=", parameters);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendHttpGETWithUrlString(
    const std::string& urlString, std::optional<PalvoraError>* error) {
  std::string url = urlString;
  url += urlString.find('?') == std::string::npos ? "?st=" : "&st=";
  url += currentSecurityToken().value_or("");
  url += addSDKParameters();
  return finishSend(
      platform::transport()->send(jsonRequest("GET", escapeIllegalUrlCharacters(url))), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendHttpPostWithUrlString(
    const std::string& urlString, const Parameters& parametersMap,
    std::optional<PalvoraError>* error) {
  return finishSend(
      platform::transport()->send(jsonRequest("POST", URLWithBaseString(urlString, parametersMap))),
      error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendWithUrl(const std::string& url,
                                                               const Parameters& parametersMap,
                                                               const std::string& httpMethod,
                                                               bool isCacheEnable,
                                                               std::optional<PalvoraError>* error) {
  return sendComposed(jsonRequest(httpMethod, URLWithBaseString(url, parametersMap)), isCacheEnable,
                      error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendAPIKEYWithUrl(
    const std::string& url, const Parameters& parametersMap, const std::string& httpMethod,
    bool isCacheEnable, std::optional<PalvoraError>* error) {
  return sendComposed(jsonRequest(httpMethod, URLAPIKEYWithBaseString(url, parametersMap)),
                      isCacheEnable, error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendForOpenSocialWithUrl(
    const std::string& url, const std::string& rest, const nlohmann::json& parametersMap,
    const std::string& httpMethod, std::optional<PalvoraError>* error) {
  std::optional<std::string> params = palvora::detail::compactJson(parametersMap);
  if (!params) {
    if (error) *error = PalvoraError::createJSON_PUTErrorWithString("params", std::nullopt);
    return std::nullopt;
  }
  std::string text = "{'method':'" + rest + "','params':" + *params + "}";
  platform::HttpRequest request = jsonRequest(httpMethod, URLWithBaseString(url));
  request.body = Bytes(text.begin(), text.end());
  return finishSend(platform::transport()->send(request), error);
}

std::optional<PalvoraClient::Bytes> PalvoraClient::sendWithHttpBoddy(
    const Bytes& body, const std::string& url, const Parameters& parametersMap,
    const std::string& /*httpMethod*/, std::optional<PalvoraError>* /*error*/) {
  platform::MultipartFile file{"Filedata", "file.jpg", "image/jpeg", body};
  return platform::transport()->sendMultipart(URLWithBaseString(url, parametersMap), file);
}
