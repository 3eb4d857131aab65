/// @file
/// The social sign-in services of the platform layer: the Facebook login kit, the device's
/// Twitter accounts with their signed requests, the Twitter OAuth component and its sign-in
/// view, modal presentation, and the class-exists probe. The library ships no implementation
/// that talks to the vendors: the application installs its own. Each getter returns nullptr
/// until something is installed, and a sign-in without its service delivers a clear error.
/// Completions and events may run on any thread; the sign-in flows continue on that thread.
///
/// Threads: installing and reading the services may happen on any thread; an installed kit may
/// call back on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

namespace palvora::platform {

// --- Facebook login kit -------------------------------------------------------------------

/// The state of the kit's session. The library acts on the three named kinds; every other
/// state (created, opening, token extended, ...) is `Other`. `name` is the kit's own name of
/// the state, written to the log.
struct FacebookSessionState {
  /// The states the library acts on; every other state is Other.
  enum class Kind { Open, ClosedLoginFailed, Closed, Other };
  /// Which state this is.
  Kind kind = Kind::Other;
  /// The kit's name for the state, as logged.
  std::string name;
};

/// The kit's session object; the library only hands it back to the state handler.
class FacebookSession {
 public:
  virtual ~FacebookSession() = default;
};

/// The Facebook login kit: sessions, the login interface and the profile.
class FacebookLoginKit {
 public:
  /// Receives every change of the session opened by openActiveSession. A set error means the
  /// opening failed (the state is then not looked at).
  using SessionCompletion =
      std::function<void(std::shared_ptr<FacebookSession> session, FacebookSessionState state,
                         std::optional<PalvoraError> error)>;
  /// Receives the signed-in person's profile object ("id", "email", "username", "first_name",
  /// "last_name"), or the request's error.
  using ProfileCompletion =
      std::function<void(nlohmann::json profile, std::optional<PalvoraError> error)>;

  virtual ~FacebookLoginKit() = default;
  /// The application id the kit uses when a session opens.
  virtual void setDefaultAppId(const std::string& appId) = 0;
  /// Opens the active session with these read permissions (nullopt: the kit's defaults),
  /// showing the kit's login interface when `allowLoginUI`.
  virtual void openActiveSession(const std::optional<std::vector<std::string>>& permissions,
                                 bool allowLoginUI, SessionCompletion completion) = 0;
  /// True while the kit has an open session.
  virtual bool activeSessionIsOpen() = 0;
  /// Closes the active session and clears its cached token information.
  virtual void closeActiveSessionAndClearTokenInformation() = 0;
  /// Starts the request for the signed-in person's own profile ("me").
  virtual void startMeRequest(ProfileCompletion completion) = 0;
};

// --- The device's Twitter accounts --------------------------------------------------------

/// One Twitter account configured on the device.
class TwitterAccount {
 public:
  virtual ~TwitterAccount() = default;
  /// The account's Twitter screen name.
  virtual std::string username() const = 0;
};

/// A request that the platform signs with a device account.
class SignedTwitterRequest {
 public:
  /// The response body (nullopt when none came) and the request's error, if any.
  using Handler = std::function<void(std::optional<std::vector<std::uint8_t>> body,
                                     std::optional<PalvoraError> error)>;

  virtual ~SignedTwitterRequest() = default;
  /// The device account that signs the request.
  virtual void setAccount(std::shared_ptr<TwitterAccount> account) = 0;
  /// Sends the request; the handler receives the outcome, on any thread.
  virtual void perform(Handler handler) = 0;
};

/// The account store and the signed requests of the device's Twitter accounts.
class TwitterDeviceAccounts {
 public:
  /// The store's error code for "no account of this type on the device".
  static constexpr int kAccountNotFoundCode = 6;
  /// Whether access was granted, and the store's error (with its numeric code), if any.
  using AccessCompletion = std::function<void(bool granted, std::optional<PalvoraError> error)>;

  virtual ~TwitterDeviceAccounts() = default;
  /// The store's identifier of the Twitter account type.
  virtual std::string twitterAccountType() = 0;
  /// Asks the user for access to the accounts of `accountType` (no options).
  virtual void requestAccessToAccounts(const std::string& accountType,
                                       AccessCompletion completion) = 0;
  /// The device's accounts of that type (after access was granted).
  virtual std::vector<std::shared_ptr<TwitterAccount>> accounts(const std::string& accountType) = 0;
  /// A request for `url` with these parameters and method ("GET"), not yet signed.
  virtual std::shared_ptr<SignedTwitterRequest> makeRequest(
      const std::string& url, const std::map<std::string, std::string>& parameters,
      const std::string& method) = 0;
};

// --- Views --------------------------------------------------------------------------------

/// A screen of the application's user interface.
class ViewController {
 public:
  virtual ~ViewController() = default;
  /// Presents `view` modally over this one.
  virtual void presentModalViewController(std::shared_ptr<ViewController> view, bool animated) = 0;
};

// --- Twitter OAuth component --------------------------------------------------------------

/// The events of an OAuth engine and of its credentials-entry view.
class TwitterOAuthDelegate {
 public:
  virtual ~TwitterOAuthDelegate() = default;
  /// The sign-in view: the user authorised the application as `screenName`.
  virtual void oauthAuthorizedWithScreenName(const std::string& screenName) = 0;
  /// The sign-in view: the authorisation failed.
  virtual void oauthAuthorizationFailed() = 0;
  /// The sign-in view: the user cancelled.
  virtual void oauthAuthorizationCanceled() = 0;
  /// The engine: request `identifier` succeeded.
  virtual void requestSucceeded(const std::string& identifier) = 0;
  /// The engine: request `identifier` failed.
  virtual void requestFailed(const std::string& identifier, const PalvoraError& error) = 0;
  /// The engine: user information arrived, as a list of profile objects ("screen_name",
  /// "name"); nullopt when the reply held no list.
  virtual void userInfoReceived(const std::optional<nlohmann::json>& profiles,
                                const std::string& identifier) = 0;
  /// The engine: keep this authorisation data (it is a secret) for `screenName`.
  virtual void storeAuthData(const std::string& authData, const std::string& screenName) = 0;
  /// The engine: the authorisation data kept earlier, or nullopt.
  virtual std::optional<std::string> cachedAuthData(const std::string& screenName) = 0;
};

/// One Twitter OAuth sign-in, with its sign-in view.
class TwitterOAuthEngine {
 public:
  virtual ~TwitterOAuthEngine() = default;
  ///@{
  /// The application's Twitter consumer key and secret.
  virtual void setConsumerKey(const std::string& key) = 0;
  virtual void setConsumerSecret(const std::string& secret) = 0;
  ///@}
  /// Starts the request for the user information of `screenName`; its identifier.
  virtual std::string getUserInformationFor(const std::string& screenName) = 0;
};

/// Makes Twitter OAuth engines.
class TwitterOAuthComponent {
 public:
  virtual ~TwitterOAuthComponent() = default;
  /// A new engine reporting to `delegate` (held weakly: the delegate keeps the engine).
  virtual std::shared_ptr<TwitterOAuthEngine> makeEngine(
      std::weak_ptr<TwitterOAuthDelegate> delegate) = 0;
  /// The view in which the user enters credentials for `engine`, or nullptr when none is
  /// needed (for example when authorisation data is already kept).
  virtual std::shared_ptr<ViewController> credentialsEntryViewController(
      std::shared_ptr<TwitterOAuthEngine> engine, std::weak_ptr<TwitterOAuthDelegate> delegate) = 0;
};

// --- Class-exists probe -------------------------------------------------------------------

/// Whether a class of the given name exists in the running system.
class ClassProbe {
 public:
  virtual ~ClassProbe() = default;
  /// True when the system has the class of that name.
  virtual bool classExists(const std::string& name) = 0;
};

// --- Installed services (nullptr until installed; install nullptr to remove) --------------

///@{
/// The Facebook login kit, and installing one.
std::shared_ptr<FacebookLoginKit> facebookKit();
void setFacebookKit(std::shared_ptr<FacebookLoginKit> kit);
///@}

///@{
/// The device's Twitter accounts, and installing them.
std::shared_ptr<TwitterDeviceAccounts> twitterDeviceAccounts();
void setTwitterDeviceAccounts(std::shared_ptr<TwitterDeviceAccounts> accounts);
///@}

///@{
/// The Twitter OAuth component, and installing one.
std::shared_ptr<TwitterOAuthComponent> twitterOAuthComponent();
void setTwitterOAuthComponent(std::shared_ptr<TwitterOAuthComponent> component);
///@}

///@{
/// Without a probe no class exists.
std::shared_ptr<ClassProbe> classProbe();
void setClassProbe(std::shared_ptr<ClassProbe> probe);
///@}

}  // namespace palvora::platform

PALVORA_API_END
