// Facebook sign-in: drives the installed login kit and ends in the service's social sign-in.
// Every step after the login operation runs on the thread on which the kit called back.
#include "palvora/PalvoraFacebookUtils.h"

#include <mutex>
#include <utility>

#include "core/Json.h"
#include "palvora/PalvoraPlatform.h"
#include "user/LogoutHooks.h"

namespace {

namespace platform = palvora::platform;
using State = platform::FacebookSessionState;
using Text = PalvoraFacebookUtils::Text;

// Members of the kit's profile object.
constexpr const char* kProfileId = "id";
constexpr const char* kProfileEmail = "email";
constexpr const char* kProfileUsername = "username";
constexpr const char* kProfileFirstName = "first_name";
constexpr const char* kProfileLastName = "last_name";
constexpr const char* kStateLogPrefix = "sessionStateChanged; ";

// Who hears the outcome of one login flow: the target when given, else the callback.
struct Receiver {
  PalvoraFacebookUtils::Target target;
  PalvoraFacebookUtils::Callback callback;
};

void deliver(const Receiver& receiver, std::shared_ptr<PalvoraUser> user,
             std::optional<PalvoraError> error) {
  if (receiver.target) {
    receiver.target->callBackRegisterWithPalvoraUser(std::move(user), std::move(error));
  } else if (receiver.callback) {
    receiver.callback(std::move(user), std::move(error));
  }
}

PalvoraError missingKit() { return PalvoraError::createNULLErrorWithString("Facebook login kit"); }

struct AppIdSlot {
  std::mutex mutex;
  Text appId;
};

AppIdSlot& appIdSlot() {
  static AppIdSlot* slot = new AppIdSlot();  // never destroyed: usable while the process exits
  return *slot;
}

// A profile member as text: texts stay, numbers become digits, anything else is absent.
Text profileText(const nlohmann::json& profile, const char* key) {
  const nlohmann::json* value = palvora::detail::member(profile, key);
  if (!value || !(value->is_string() || value->is_number())) return std::nullopt;
  return palvora::detail::textOf(value);
}

// The step logout runs last: closes the kit's open session when an application id is stored.
void closeSessionOnLogout() {
  if (!PalvoraFacebookUtils::getFacebookAppId()) return;
  std::shared_ptr<platform::FacebookLoginKit> kit = platform::facebookKit();
  if (kit && kit->activeSessionIsOpen()) kit->closeActiveSessionAndClearTokenInformation();
}

void handleState(const State& state, const Receiver& receiver) {
  switch (state.kind) {
    case State::Kind::Open:
      platform::log(kStateLogPrefix + state.name);
      PalvoraFacebookUtils::populateUserDetails(receiver.callback, receiver.target);
      break;
    case State::Kind::ClosedLoginFailed: {
      platform::log(kStateLogPrefix + state.name);
      // The token is cleared before the receiver hears, so a retry starts from nothing.
      if (auto kit = platform::facebookKit()) kit->closeActiveSessionAndClearTokenInformation();
      deliver(receiver, nullptr, PalvoraError::createFACEBOOK_SESSION_FAILEDError());
      break;
    }
    case State::Kind::Closed:
      platform::log(kStateLogPrefix + state.name);
      break;
    case State::Kind::Other:
      break;
  }
}

void logInWithAppId(const std::string& appId, const PalvoraFacebookUtils::Permissions& permissions,
                    Receiver receiver) {
  std::shared_ptr<platform::FacebookLoginKit> kit = platform::facebookKit();
  if (!kit) {
    deliver(receiver, nullptr, missingKit());
    return;
  }
  kit->setDefaultAppId(appId);
  kit->openActiveSession(permissions, true,
                         [receiver](std::shared_ptr<platform::FacebookSession> /*session*/,
                                    State state, std::optional<PalvoraError> error) {
                           if (error) {
                             deliver(receiver, nullptr, std::move(error));
                             return;
                           }
                           handleState(state, receiver);
                         });
}

void logInWithStoredAppId(const PalvoraFacebookUtils::Permissions& permissions, Receiver receiver) {
  Text appId = PalvoraFacebookUtils::getFacebookAppId();
  if (!appId) {
    deliver(receiver, nullptr, PalvoraError::createFACEBOOK_APP_ID_EMPTYError());
    return;
  }
  logInWithAppId(*appId, permissions, std::move(receiver));
}

}  // namespace

void PalvoraFacebookUtils::setFacebookAppId(const Text& appId) {
  {
    std::lock_guard<std::mutex> lock(appIdSlot().mutex);
    appIdSlot().appId = appId;
  }
  // Logout closes the kit's session only once an application id may be stored.
  palvora::detail::setLogoutHook(closeSessionOnLogout);
  if (!appId) return;
  if (auto kit = platform::facebookKit()) kit->setDefaultAppId(*appId);
}

PalvoraFacebookUtils::Text PalvoraFacebookUtils::getFacebookAppId() {
  std::lock_guard<std::mutex> lock(appIdSlot().mutex);
  return appIdSlot().appId;
}

void PalvoraFacebookUtils::logOut() { PalvoraUser::logout(); }

void PalvoraFacebookUtils::logInInBackgroundWithTarget(const Target& target,
                                                       const std::string& /*selector*/) {
  logInWithStoredAppId(std::nullopt, {target, nullptr});
}

void PalvoraFacebookUtils::logInInBackgroundWithTarget(const Target& target,
                                                       const std::string& /*selector*/,
                                                       const std::string& facebookAppId) {
  logInWithAppId(facebookAppId, std::nullopt, {target, nullptr});
}

void PalvoraFacebookUtils::logInInBackgroundWithTarget(const Target& target,
                                                       const std::string& /*selector*/,
                                                       const Permissions& permissions) {
  logInWithStoredAppId(permissions, {target, nullptr});
}

void PalvoraFacebookUtils::logInInBackgroundWithTarget(const Target& target,
                                                       const std::string& /*selector*/,
                                                       const Permissions& permissions,
                                                       const std::string& facebookAppId) {
  logInWithAppId(facebookAppId, permissions, {target, nullptr});
}

void PalvoraFacebookUtils::logInWithBlock(Callback callback) {
  logInWithStoredAppId(std::nullopt, {nullptr, std::move(callback)});
}

void PalvoraFacebookUtils::logInWithFacebookAppId(const std::string& facebookAppId,
                                                  Callback callback) {
  logInWithAppId(facebookAppId, std::nullopt, {nullptr, std::move(callback)});
}

void PalvoraFacebookUtils::logInWithPermissions(const Permissions& permissions, Callback callback) {
  logInWithStoredAppId(permissions, {nullptr, std::move(callback)});
}

void PalvoraFacebookUtils::logInWithPermissions(const Permissions& permissions,
                                                const std::string& facebookAppId,
                                                Callback callback) {
  logInWithAppId(facebookAppId, permissions, {nullptr, std::move(callback)});
}

void PalvoraFacebookUtils::sessionStateChanged(
    std::shared_ptr<palvora::platform::FacebookSession> /*session*/,
    const palvora::platform::FacebookSessionState& state,
    const std::optional<PalvoraError>& /*error*/, const Target& target) {
  handleState(state, {target, nullptr});
}

void PalvoraFacebookUtils::sessionStateChanged(
    std::shared_ptr<palvora::platform::FacebookSession> /*session*/,
    const palvora::platform::FacebookSessionState& state,
    const std::optional<PalvoraError>& /*error*/, Callback callback) {
  handleState(state, {nullptr, std::move(callback)});
}

void PalvoraFacebookUtils::populateUserDetails(Callback callback, const Target& target) {
  Receiver receiver{target, std::move(callback)};
  std::shared_ptr<platform::FacebookLoginKit> kit = platform::facebookKit();
  if (!kit) {
    deliver(receiver, nullptr, missingKit());
    return;
  }
  if (!kit->activeSessionIsOpen()) return;
  kit->startMeRequest([receiver](nlohmann::json profile, std::optional<PalvoraError> error) {
    if (error) {
      deliver(receiver, nullptr, std::move(error));
      return;
    }
    // A profile without "username" has no nickname: the sign-in then reports it as required.
    std::optional<PalvoraError> outcome;
    std::shared_ptr<PalvoraUser> user = PalvoraUser::loginBySocialWithFacebookId(
        profileText(profile, kProfileId), std::nullopt, profileText(profile, kProfileUsername),
        profileText(profile, kProfileEmail), std::nullopt, profileText(profile, kProfileFirstName),
        profileText(profile, kProfileLastName), &outcome);
    deliver(receiver, std::move(user), std::move(outcome));
  });
}
