// The engine: what a client needs to send requests, owned by one client.
//
// An Engine holds the API key, the service address, the client options, the cache directory
// and policy, the credential and preferences stores, the transport, the signed-in user's token
// (the "current token" the classic API switches) and the executor deliveries run on. The classic
// static PalvoraClient API reads and writes defaultEngine(); any other front end makes engines
// of its own, each talking to its own service with its own key, cache and user.
//
// How a front end runs an operation with an engine:
//
//   auto engine = std::make_shared<palvora::detail::Engine>();
//   engine->setApiKey("key");
//   engine->setServiceBaseUrl("http://127.0.0.1:9000");
//   engine->setCacheDirectory(platform::makeFileCacheDirectory(dir));   // optional
//   palvora::detail::Call call = palvora::detail::Call::on(engine);
//   call.credential = session.token;           // optional: that user's token, else the
//                                              // engine's current token (the API key)
//   call.cancellation = token;                 // optional
//   std::optional<PalvoraError> error;
//   auto found = palvora::detail::Operations::search(query, call, &error);
//
// Every operation the public classes offer is a static function of detail::Operations
// (core/Operations.h) taking the subject, the Call and the error slot; the public member
// functions are those with Call::ofDefault(). A request captures everything it needs from
// the Call when it is built (Request.h: the settings snapshot, the token, the transport and the
// cache directory), so nothing on its way reads process-wide or thread-local state, and a
// change to an engine applies from the next request on.
//
// Threads: every member may run on any thread at any time; state is read and replaced under
// one lock per engine. Settings are an immutable snapshot replaced on each change, so a request
// captures them with one lock and one reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "palvora/PalvoraClientOptions.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraUser.h"
#include "palvora/common/ThreadSafety.h"

namespace palvora::detail {

// What a request captures of its engine's configuration, as one immutable value.
struct EngineSettings {
  // scheme://host[:port] of the service (no trailing slash) when `addressValid`; otherwise the
  // malformed text that was set (requests then fail with INVALID_URL naming it).
  std::string serviceBase;
  bool addressValid = true;
  PalvoraClientOptions options;
  std::int32_t cachePolicy = 0;
};

class Engine {
 public:
  // An engine with no API key, the build-time service address, default options and policy,
  // and the platform's installed services (transport, cache directory, stores, main executor).
  Engine();

  // The API key, made the current token as well.
  void setApiKey(const std::string& apiKey);
  std::optional<std::string> apiKey() const;
  // True once an API key was set.
  bool configured() const;

  // The token requests carry when the call names none (the API key, or the signed-in user's
  // token after a switch); absent before an API key was set.
  std::optional<std::string> currentToken() const;
  // Makes the saved signed-in user's token current (kept when none is saved or before an API
  // key was set).
  void useSavedUserToken();
  // Makes the API key the current token again.
  void finish();

  // Points requests at `url` (scheme, host and optional port). A malformed address makes
  // requests fail with INVALID_URL. `byApplication` marks it as the application's choice,
  // which an emulator address from the environment does not override.
  void setServiceBaseUrl(const std::string& url, bool byApplication = true);
  // The address as it was set (the build-time one when none was).
  std::string serviceBaseUrl() const;
  bool serviceBaseSetByApplication() const;
  // Back to the build-time address, as if none had been set.
  void forgetServiceAddress();

  void setOptions(const PalvoraClientOptions& options);
  PalvoraClientOptions options() const;
  void setCachePolicy(std::int32_t policy);
  std::int32_t cachePolicy() const;

  // The settings in force now, as one immutable snapshot.
  std::shared_ptr<const EngineSettings> settings() const;

  ///@{
  // Services of this engine; null (the default) means the platform's installed one, looked
  // up when a request is built.
  void setTransport(std::shared_ptr<platform::HttpTransport> transport);
  std::shared_ptr<platform::HttpTransport> transport() const;
  void setCacheDirectory(std::shared_ptr<platform::CacheDirectory> directory);
  std::shared_ptr<platform::CacheDirectory> cacheDirectory() const;
  void setCredentials(std::shared_ptr<platform::SecureCredentialStore> store);
  std::shared_ptr<platform::SecureCredentialStore> credentials() const;
  void setPreferences(std::shared_ptr<platform::PreferencesStore> store);
  std::shared_ptr<platform::PreferencesStore> preferences() const;
  void setExecutor(platform::MainExecutor executor);
  ///@}
  // Runs `task` on the engine's executor (the platform's main executor when none is set).
  void post(platform::Task task) const;

 private:
  void replaceSettings(const EngineSettings& next) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::shared_ptr<const EngineSettings> settings_ GUARDED_BY(mutex_);
  bool baseSetByApplication_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> apiKey_ GUARDED_BY(mutex_);
  std::optional<std::string> currentToken_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::HttpTransport> transport_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::CacheDirectory> cacheDirectory_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::SecureCredentialStore> credentials_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::PreferencesStore> preferences_ GUARDED_BY(mutex_);
  std::shared_ptr<const platform::MainExecutor> executor_ GUARDED_BY(mutex_);
};

// The process's default engine: the one the classic static PalvoraClient API configures.
// Never null; created on first use and never destroyed.
const std::shared_ptr<Engine>& defaultEngine();

// What one operation runs with: its engine, the credential it carries (absent: the engine's
// current token when each request is built), and the cancellation and upload progress of a
// background form.
struct Call {
  std::shared_ptr<Engine> engine;
  std::optional<std::string> credential;
  std::shared_ptr<platform::CancellationToken> cancellation;
  platform::UploadProgress uploadProgress;
  // Set when the call may send nothing (a signed-out session's): each of its requests that
  // carries a credential fails with this error before it reaches the cache or the transport.
  std::optional<PalvoraError> refusal;

  // A call on `engine` with the engine's current token.
  static Call on(std::shared_ptr<Engine> engine);
  // The default engine, no credential of its own.
  static Call ofDefault();
  // The token a request built now carries: the call's credential, else the engine's current.
  std::optional<std::string> token() const;
  // This call with `credential` in place of its own when that is set.
  Call with(const std::optional<std::string>& credential) const;
};

// The name of the credential item that holds the signed-in user's token.
inline constexpr const char* kSecurityTokenItem = "currentUserToken";
// The name of the credential item that holds the Twitter OAuth authorisation data.
inline constexpr const char* kTwitterAuthDataItem = "authData";

// The signed-in user's record of an engine: kept in its preferences (e-mail, nickname, name,
// surname) and credential store (password), read back as a user, and removed
// (core/PalvoraCache.cpp; the PalvoraCache statics are these on the default engine).
void storeCurrentUser(const Engine& engine, const PalvoraUser& user);
std::shared_ptr<PalvoraUser> currentUserOf(const Engine& engine);
void forgetCurrentUser(const Engine& engine);

// Signs the engine's stored user out (PalvoraUser::logout on the default engine): removes the
// token item, the current-user record and the Twitter authorisation data, then runs the
// Facebook kit's sign-out step. A failing store does not keep the later steps from running.
// The service is not contacted and the engine's current token is not changed.
void signOutStoredUser(const Engine& engine);

// Removes every response cache entry ("Cache_Path_" names) of `directory`, logging each
// removal; the number of entries that could not be removed. A directory that cannot be
// listed (one never written to) holds none.
std::size_t clearCacheEntries(const std::shared_ptr<platform::CacheDirectory>& directory);

// scheme://host[:port] with an optional trailing '/', http or https, no path, query, fragment
// or user information; the address without the slash and its host (an IPv6 literal without
// brackets), or nullopt.
struct ServiceAddress {
  std::string base;
  std::string host;
};
std::optional<ServiceAddress> parseServiceAddress(const std::string& url);
// 127.0.0.0/8, ::1 or localhost: a service on this machine.
bool isLoopbackHost(const std::string& host);

}  // namespace palvora::detail
