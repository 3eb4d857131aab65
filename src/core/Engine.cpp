#include "core/Engine.h"

#include <utility>

#include "platform/Log.h"

namespace palvora::detail {

namespace {

bool isDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<ServiceAddress> parseServiceAddress(const std::string& url) {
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
  return ServiceAddress{text, host};
}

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

Engine::Engine() {
  EngineSettings initial;
  initial.serviceBase = PALVORA_SERVICE_BASE_URL;
  MutexLock lock(mutex_);
  settings_ = std::make_shared<const EngineSettings>(std::move(initial));
}

void Engine::replaceSettings(const EngineSettings& next) {
  settings_ = std::make_shared<const EngineSettings>(next);
}

void Engine::setApiKey(const std::string& apiKey) {
  MutexLock lock(mutex_);
  apiKey_ = apiKey;
  currentToken_ = apiKey;
}

std::optional<std::string> Engine::apiKey() const {
  MutexLock lock(mutex_);
  return apiKey_;
}

bool Engine::configured() const {
  MutexLock lock(mutex_);
  return apiKey_.has_value();
}

std::optional<std::string> Engine::currentToken() const {
  MutexLock lock(mutex_);
  return currentToken_;
}

void Engine::useSavedUserToken() {
  std::optional<std::string> saved = credentials()->read(kSecurityTokenItem);
  MutexLock lock(mutex_);
  // Before configuration, or with no signed-in user, the current token stays as it is.
  if (saved && currentToken_) currentToken_ = *saved;
}

void Engine::finish() {
  MutexLock lock(mutex_);
  if (apiKey_) currentToken_ = apiKey_;
}

void Engine::setServiceBaseUrl(const std::string& url, bool byApplication) {
  std::optional<ServiceAddress> address = parseServiceAddress(url);
  MutexLock lock(mutex_);
  EngineSettings next = *settings_;
  next.serviceBase = address ? address->base : url;
  next.addressValid = address.has_value();
  replaceSettings(next);
  if (byApplication) baseSetByApplication_ = true;
}

std::string Engine::serviceBaseUrl() const {
  MutexLock lock(mutex_);
  return settings_->serviceBase;
}

bool Engine::serviceBaseSetByApplication() const {
  MutexLock lock(mutex_);
  return baseSetByApplication_;
}

void Engine::forgetServiceAddress() {
  MutexLock lock(mutex_);
  EngineSettings next = *settings_;
  next.serviceBase = PALVORA_SERVICE_BASE_URL;
  next.addressValid = true;
  replaceSettings(next);
  baseSetByApplication_ = false;
}

void Engine::setOptions(const PalvoraClientOptions& options) {
  MutexLock lock(mutex_);
  EngineSettings next = *settings_;
  next.options = options;
  replaceSettings(next);
}

PalvoraClientOptions Engine::options() const {
  MutexLock lock(mutex_);
  return settings_->options;
}

void Engine::setCachePolicy(std::int32_t policy) {
  MutexLock lock(mutex_);
  if (settings_->cachePolicy == policy) return;
  EngineSettings next = *settings_;
  next.cachePolicy = policy;
  replaceSettings(next);
}

std::int32_t Engine::cachePolicy() const {
  MutexLock lock(mutex_);
  return settings_->cachePolicy;
}

std::shared_ptr<const EngineSettings> Engine::settings() const {
  MutexLock lock(mutex_);
  return settings_;
}

void Engine::setTransport(std::shared_ptr<platform::HttpTransport> transport) {
  MutexLock lock(mutex_);
  transport_ = std::move(transport);
}

std::shared_ptr<platform::HttpTransport> Engine::transport() const {
  {
    MutexLock lock(mutex_);
    if (transport_) return transport_;
  }
  return platform::transport();
}

void Engine::setCacheDirectory(std::shared_ptr<platform::CacheDirectory> directory) {
  MutexLock lock(mutex_);
  cacheDirectory_ = std::move(directory);
}

std::shared_ptr<platform::CacheDirectory> Engine::cacheDirectory() const {
  {
    MutexLock lock(mutex_);
    if (cacheDirectory_) return cacheDirectory_;
  }
  return platform::cacheDirectory();
}

void Engine::setCredentials(std::shared_ptr<platform::SecureCredentialStore> store) {
  MutexLock lock(mutex_);
  credentials_ = std::move(store);
}

std::shared_ptr<platform::SecureCredentialStore> Engine::credentials() const {
  {
    MutexLock lock(mutex_);
    if (credentials_) return credentials_;
  }
  return platform::credentials();
}

void Engine::setPreferences(std::shared_ptr<platform::PreferencesStore> store) {
  MutexLock lock(mutex_);
  preferences_ = std::move(store);
}

std::shared_ptr<platform::PreferencesStore> Engine::preferences() const {
  {
    MutexLock lock(mutex_);
    if (preferences_) return preferences_;
  }
  return platform::preferences();
}

void Engine::setExecutor(platform::MainExecutor executor) {
  MutexLock lock(mutex_);
  executor_ =
      executor ? std::make_shared<const platform::MainExecutor>(std::move(executor)) : nullptr;
}

void Engine::post(platform::Task task) const {
  std::shared_ptr<const platform::MainExecutor> executor;
  {
    MutexLock lock(mutex_);
    executor = executor_;
  }
  if (executor) {
    (*executor)(std::move(task));
  } else {
    platform::postToMain(std::move(task));
  }
}

const std::shared_ptr<Engine>& defaultEngine() {
  // Never destroyed: usable while the process exits. The library's first use reads the log
  // level from the environment, so debug output is there before any configuration.
  static const std::shared_ptr<Engine>* engine = [] {
    applyLogLevelFromEnvironment();
    return new std::shared_ptr<Engine>(new Engine());
  }();
  return *engine;
}

Call Call::on(std::shared_ptr<Engine> engine) {
  Call call;
  call.engine = std::move(engine);
  return call;
}

Call Call::ofDefault() { return on(defaultEngine()); }

std::optional<std::string> Call::token() const {
  return credential ? credential : engine->currentToken();
}

Call Call::with(const std::optional<std::string>& token) const {
  Call copy = *this;
  if (token) copy.credential = token;
  return copy;
}

}  // namespace palvora::detail
