// palvora::Client: a client's own engine, built from its configuration, and what its
// operations share (the call each operation runs with, the asynchronous forms' errors).
#include "palvora/Client.h"

#include <cstdlib>
#include <utility>

#include "core/Background.h"
#include "core/ClientCalls.h"
#include "core/Engine.h"
#include "palvora/Session.h"

namespace palvora {

namespace support {

PalvoraError cancelledError() { return detail::cancellationError(); }

// The exchange status is 0 and its body empty because no reply is behind this error, here as in
// the other errors this library raises itself.
PalvoraError alreadyTakenError() {
  return PalvoraError::createINVALID_REQUESTError().withExchange(
      0, "", "the future's outcome was already taken (get, then and co_await take it once)");
}

}  // namespace support

namespace detail {

PalvoraError noClientError() {
  return PalvoraError::createINVALID_REQUESTError().withExchange(
      0, "", "an empty session: it belongs to no client");
}

PalvoraError signedOutError() {
  return PalvoraError::createINVALID_REQUESTError().withExchange(
      0, "",
      "the session was signed out: its requests no longer carry the user's token (sign in "
      "again for a new session)");
}

// Without a credential, call.credential is left as Call makes it. The signed-out flag is read
// once, here, so each operation has to build its own call; a call kept and used again would miss a
// later sign-out.
Call callOf(const std::shared_ptr<Engine>& engine,
            const std::shared_ptr<SessionCredential>& credential,
            const support::CallControl* control) {
  Call call;
  call.engine = engine;
  if (credential) {
    call.credential = credential->token;
    if (credential->signedOut.load()) call.refusal = signedOutError();
  }
  // The blocking forms pass null, which leaves the call without cancellation or progress.
  if (control) {
    call.cancellation = control->cancellation;
    call.uploadProgress = control->uploadProgress;
  }
  return call;
}

}  // namespace detail

ClientConfig ClientConfig::fromEnvironment() {
  ClientConfig config;
  // getenv gives null for an unset variable, and a std::string must not be assigned null, hence
  // the test.
  if (const char* key = std::getenv("PALVORA_API_KEY")) config.apiKey = key;
  if (const char* url = std::getenv("PALVORA_EMULATOR_URL")) {
    std::optional<detail::ServiceAddress> address = detail::parseServiceAddress(url);
    // An address that does not parse, or whose host is not loopback, is ignored without an error,
    // and serviceAddress keeps its default. The parsed base is stored, not the raw text.
    if (address && detail::isLoopbackHost(address->host)) config.serviceAddress = address->base;
  }
  return config;
}

Client::Client(const ClientConfig& config) : engine_(std::make_shared<detail::Engine>()) {
  // An empty key or address is skipped, so the engine keeps the value it was made with; the other
  // settings are passed on as they are.
  if (!config.apiKey.empty()) engine_->setApiKey(config.apiKey);
  if (!config.serviceAddress.empty()) engine_->setServiceBaseUrl(config.serviceAddress);
  engine_->setOptions(config.options);
  engine_->setCachePolicy(config.cachePolicy);
  engine_->setCacheDirectory(config.cacheDirectory);
  engine_->setCredentials(config.credentials);
  engine_->setPreferences(config.preferences);
  engine_->setTransport(config.transport);
  engine_->setExecutor(config.executor);
}

Client::Client(std::shared_ptr<detail::Engine> engine,
               std::shared_ptr<detail::SessionCredential> credential)
    : engine_(std::move(engine)), credential_(std::move(credential)) {}

// Every default client shares the one default engine, so a policy set through one shows in the
// others.
Client Client::defaultClient() { return Client(detail::defaultEngine(), nullptr); }

void Client::post(std::function<void()> task) const {
  if (engine_) {
    engine_->post(std::move(task));
  } else {
    platform::postToMain(std::move(task));
  }
}

Executor Client::executor() const {
  // The returned function holds the engine itself, not this client, so it still works after the
  // client is destroyed.
  std::shared_ptr<detail::Engine> engine = engine_;
  return [engine](std::function<void()> task) {
    if (engine) {
      engine->post(std::move(task));
    } else {
      platform::postToMain(std::move(task));
    }
  };
}

void Client::setCachePolicy(std::int32_t policy) const {
  if (engine_) engine_->setCachePolicy(policy);
}

std::int32_t Client::cachePolicy() const { return engine_ ? engine_->cachePolicy() : 0; }

std::string Client::serviceAddress() const { return engine_ ? engine_->serviceBaseUrl() : ""; }

Result<void> Client::clearCache() const {
  if (!engine_) return detail::noClientError();
  // The result counts the entries left behind: 0 is success, 1 reads "1 cached reply", 3 reads "3
  // cached replies".
  const std::size_t kept = detail::clearCacheEntries(engine_->cacheDirectory());
  if (kept == 0) return Result<void>();
  return PalvoraError::createIOError().withExchange(
      0, "",
      std::to_string(kept) + " cached " + (kept == 1 ? "reply" : "replies") +
          " could not be removed from the client's cache directory");
}

Future<void> Client::clearCacheAsync() const {
  Client self = *this;
  return Future<void>(support::runAsync<void>(
      executor(),
      [self = std::move(self)](const support::CallControl&) { return self.clearCache(); }));
}

}  // namespace palvora
