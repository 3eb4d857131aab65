/// @file
/// Sign-in with Facebook: the installed Facebook login kit opens a session and reads the
/// person's profile, and the service signs in (or creates) the account tied to the Facebook
/// id. The outcome goes to the receiver's callBackRegisterWithPalvoraUser or to the callback,
/// on the thread on which the kit called back (the selector argument is ignored).
///
/// Threads: the calls may run on any thread. The Facebook application id is process-wide. Run one
/// sign-in at a time; it continues and delivers on the threads on which the installed kit calls
/// back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraSocialPlatform.h"
#include "palvora/PalvoraUser.h"

PALVORA_API_BEGIN

/// Sign-in with Facebook through the installed login kit (all static).
class PalvoraFacebookUtils {
 public:
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;
  /// Facebook read-permission names; nullopt means the kit's defaults.
  using Permissions = std::optional<std::vector<std::string>>;
  /// The receiver of target forms (its fixed-name operation is called).
  using Target = std::shared_ptr<PalvoraCallbackTarget>;
  /// Receives the signed-in user (or nullptr) and the error (or none).
  using Callback =
      std::function<void(std::shared_ptr<PalvoraUser> user, std::optional<PalvoraError> error)>;

  PalvoraFacebookUtils() = delete;

  /// Stores the process-wide application id and hands it to the kit (nullopt clears it).
  static void setFacebookAppId(const Text& appId);
  /// The stored application id, absent when none is stored.
  static Text getFacebookAppId();
  /// Signs out (PalvoraUser::logout, which also closes the kit's open session).
  static void logOut();

  ///@{
  /// Login with the stored id (FACEBOOK_APP_ID_EMPTY before returning when none is stored)
  /// or with the given id, which is handed to the kit without changing the stored one.
  static void logInInBackgroundWithTarget(const Target& target, const std::string& selector);
  static void logInInBackgroundWithTarget(const Target& target, const std::string& selector,
                                          const std::string& facebookAppId);
  static void logInInBackgroundWithTarget(const Target& target, const std::string& selector,
                                          const Permissions& permissions);
  static void logInInBackgroundWithTarget(const Target& target, const std::string& selector,
                                          const Permissions& permissions,
                                          const std::string& facebookAppId);
  ///@}
  ///@{
  /// Login as the target forms, delivering to the callback: with the stored id or the given one,
  /// and the kit's default or the given read permissions.
  static void logInWithBlock(Callback callback);
  static void logInWithFacebookAppId(const std::string& facebookAppId, Callback callback);
  static void logInWithPermissions(const Permissions& permissions, Callback callback);
  static void logInWithPermissions(const Permissions& permissions, const std::string& facebookAppId,
                                   Callback callback);
  ///@}

  ///@{
  /// Acts on a session state the kit reported: open reads the profile, a failed login clears
  /// the kit's token information and reports FACEBOOK_SESSION_FAILED, closed only logs.
  static void sessionStateChanged(std::shared_ptr<palvora::platform::FacebookSession> session,
                                  const palvora::platform::FacebookSessionState& state,
                                  const std::optional<PalvoraError>& error, const Target& target);
  static void sessionStateChanged(std::shared_ptr<palvora::platform::FacebookSession> session,
                                  const palvora::platform::FacebookSessionState& state,
                                  const std::optional<PalvoraError>& error, Callback callback);
  ///@}
  /// Reads the profile of the open session and signs in to the service with it; the target
  /// receives the outcome when given, else the callback. Nothing happens without an open session.
  static void populateUserDetails(Callback callback, const Target& target);
};

PALVORA_API_END
