/// @file
/// Sign-in with Twitter: the profile comes from the device's Twitter accounts when the system
/// has them built in, else from the Twitter OAuth component after the user signs in in its
/// view; the service then signs in (or creates) the account tied to the screen name. The
/// outcome goes to the target's callBackRegisterWithPalvoraUser (when a target is stored) or to
/// the callback, on the thread on which the platform called back.
///
/// Threads: the calls may run on any thread. The consumer key and secret are process-wide. Run one
/// sign-in at a time per instance; it continues and delivers on the threads on which the installed
/// platform services call back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraSocialPlatform.h"
#include "palvora/PalvoraUser.h"

namespace palvora::detail {
struct Call;
struct TwitterFlowAccess;
}  // namespace palvora::detail

PALVORA_API_BEGIN

/// Sign-in with Twitter through the device's accounts or the OAuth component.
class PalvoraTwitterUtils : public std::enable_shared_from_this<PalvoraTwitterUtils>,
                            public palvora::platform::TwitterOAuthDelegate {
 public:
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;
  /// The view on which the OAuth sign-in view is presented.
  using ViewController = palvora::platform::ViewController;
  /// Receives the signed-in user (or nullptr) and the error (or none).
  using Callback =
      std::function<void(std::shared_ptr<PalvoraUser> user, std::optional<PalvoraError> error)>;

  /// A new instance; replaces the process-wide consumer key and secret (an absent or empty
  /// text leaves that credential unset). Keep the instance while a login runs: it is the
  /// OAuth engine's delegate.
  static std::shared_ptr<PalvoraTwitterUtils> initWithTwitterConsumerKey(
      const Text& consumerKey, const Text& consumerSecret);
  PalvoraTwitterUtils(const PalvoraTwitterUtils&) = delete;
  PalvoraTwitterUtils& operator=(const PalvoraTwitterUtils&) = delete;

  /// Signs out (PalvoraUser::logout, which removes the kept authorisation data).
  static void logOut();

  /// Login; the OAuth sign-in view is presented on `viewController`. Without built-in Twitter
  /// and consumer credentials the callback gets TWITTER_CONSUMER_EMPTY before this returns.
  void logInInBackgroundWithViewController(std::shared_ptr<ViewController> viewController,
                                           Callback callback);
  /// Login; the target receives the outcome and, when it is also a ViewController, presents
  /// the OAuth sign-in view.
  void logInInBackgroundWithTarget(std::shared_ptr<PalvoraCallbackTarget> target,
                                   const std::string& selector);
  /// Reads the first device account's profile through a signed request.
  void loginWithIOSSDK();
  /// Starts an OAuth sign-in with a new engine, presenting its view on `viewController`.
  void loginWithOAuth(std::shared_ptr<ViewController> viewController);
  /// Maps a Twitter profile ("screen_name", "name" split at single blanks) and signs in.
  void palvoraUserFromDictionary(const nlohmann::json& dictionary);
  /// Signs in to the service with the Twitter name and delivers the outcome.
  void loginRequestWithName(const Text& name, const Text& twitterUserName, const Text& nickname,
                            const Text& surname);
  /// Delivers to the stored target, else to the stored callback: once per login (every path of
  /// a login ends in exactly one delivery; later outcomes of the same login are dropped).
  void callBackWithUser(std::shared_ptr<PalvoraUser> user, std::optional<PalvoraError> error);

  /// Events of the OAuth engine and its sign-in view.
  void oauthAuthorizedWithScreenName(const std::string& screenName) override;
  void oauthAuthorizationFailed() override;
  void oauthAuthorizationCanceled() override;
  void requestSucceeded(const std::string& identifier) override;
  void requestFailed(const std::string& identifier, const PalvoraError& error) override;
  void userInfoReceived(const std::optional<nlohmann::json>& profiles,
                        const std::string& identifier) override;
  /// Keeps the data in the secure credential store ("authData") and the screen name in the
  /// preferences ("twitterUserName").
  void storeAuthData(const std::string& authData, const std::string& screenName) override;
  /// The kept data; when there is some, the profile of the kept screen name is fetched first.
  std::optional<std::string> cachedAuthData(const std::string& screenName) override;

 private:
  PalvoraTwitterUtils() = default;
  void start(std::shared_ptr<ViewController> viewController);
  std::shared_ptr<palvora::platform::TwitterOAuthEngine> engine();
  std::uint64_t currentLogin();
  /// True while login number `login` is the current one and has delivered nothing yet.
  bool stillRunning(std::uint64_t login);

  friend struct palvora::detail::TwitterFlowAccess;
  // The client whose service and stores the sign-in uses (null: the default client); set once,
  // before the first login.
  std::shared_ptr<const palvora::detail::Call> call_;
  std::mutex mutex_;
  std::shared_ptr<palvora::platform::TwitterOAuthEngine> engine_;
  std::shared_ptr<PalvoraCallbackTarget> target_;
  Callback callback_;
  std::uint64_t login_ = 0;  ///< counts the logins started on this instance
  bool heard_ = false;       ///< the current login has delivered
};

PALVORA_API_END
