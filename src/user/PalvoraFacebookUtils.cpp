// Facebook sign-in: drives the installed login kit and ends in the service's social sign-in.
// Every step after the login operation runs on the thread on which the kit called back.
#include "palvora/PalvoraFacebookUtils.h"

#include <atomic>
#include <utility>

#include "core/Json.h"
#include "core/Operations.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"
#include "user/LogoutHooks.h"
#include "user/SocialSignIn.h"

namespace {

namespace platform = palvora::platform;
using State = platform::FacebookSessionState;
using Text = PalvoraFacebookUtils::Text;

// The kit's profile object, as an error names it, and its members.
constexpr const char* kProfileObject = "profile";
constexpr const char* kProfileId = "id";
constexpr const char* kProfileEmail = "email";
constexpr const char* kProfileUsername = "username";
constexpr const char* kProfileFirstName = "first_name";
constexpr const char* kProfileLastName = "last_name";
constexpr const char* kStateLogPrefix = "sessionStateChanged; ";

// Who hears the outcome of one login flow: the target when given, else the callback. Copies
// share the flow's state, so whatever the kit reports, and however often, the receiver hears
// exactly once. The flow's service sign-in runs with `call` (the default client's unless a
// client started the flow).
struct Receiver {
  struct Flow {
    std::atomic<bool> heard{false};
    std::atomic<bool> profileAsked{false};
  };
  PalvoraFacebookUtils::Target target;
  PalvoraFacebookUtils::Callback callback;
  std::shared_ptr<Flow> flow = std::make_shared<Flow>();
  std::shared_ptr<const palvora::detail::Call> call = nullptr;

  bool heard() const { return flow->heard.load(); }
};

void deliver(const Receiver& receiver, std::shared_ptr<PalvoraUser> user,
             std::optional<PalvoraError> error) {
  if (receiver.flow->heard.exchange(true)) return;  // the flow has ended already
  if (receiver.target) {
    receiver.target->callBackRegisterWithPalvoraUser(std::move(user), std::move(error));
  } else if (receiver.callback) {
    receiver.callback(std::move(user), std::move(error));
  }
}

PalvoraError missingKit() { return PalvoraError::createNULLErrorWithString("Facebook login kit"); }

struct AppIdSlot {
  palvora::detail::Mutex mutex;
  Text appId GUARDED_BY(mutex);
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

void readProfileAndSignIn(const Receiver& receiver);

void handleState(const State& state, const Receiver& receiver) {
  switch (state.kind) {
    case State::Kind::Open:
      platform::log(platform::LogLevel::Debug, kStateLogPrefix + state.name);
      // One profile step per flow, however often the kit reports the session open.
      if (!receiver.heard() && !receiver.flow->profileAsked.exchange(true)) {
        readProfileAndSignIn(receiver);
      }
      break;
    case State::Kind::ClosedLoginFailed: {
      platform::log(platform::LogLevel::Debug, kStateLogPrefix + state.name);
      // The token is cleared before the receiver hears, so a retry starts from nothing.
      if (auto kit = platform::facebookKit()) kit->closeActiveSessionAndClearTokenInformation();
      deliver(receiver, nullptr, PalvoraError::createFACEBOOK_SESSION_FAILEDError());
      break;
    }
    case State::Kind::Closed:
      platform::log(platform::LogLevel::Debug, kStateLogPrefix + state.name);
      // Closed before the flow ended (before or during the profile step): the flow ends here.
      // After a delivery this changes nothing.
      deliver(receiver, nullptr, PalvoraError::createFACEBOOK_SESSION_CLOSEDError());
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
    palvora::detail::MutexLock lock(appIdSlot().mutex);
    appIdSlot().appId = appId;
  }
  // Logout closes the kit's session only once an application id may be stored.
  palvora::detail::setLogoutHook(closeSessionOnLogout);
  if (!appId) return;
  if (auto kit = platform::facebookKit()) kit->setDefaultAppId(*appId);
}

PalvoraFacebookUtils::Text PalvoraFacebookUtils::getFacebookAppId() {
  palvora::detail::MutexLock lock(appIdSlot().mutex);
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
  readProfileAndSignIn(Receiver{target, std::move(callback)});
}

void palvora::detail::logInWithFacebookKit(
    Call call, const std::optional<std::string>& appId,
    const std::optional<std::vector<std::string>>& permissions, SocialOutcome outcome) {
  Receiver receiver{nullptr, std::move(outcome)};
  receiver.call = std::make_shared<const Call>(std::move(call));
  if (appId) {
    logInWithAppId(*appId, permissions, std::move(receiver));
  } else {
    logInWithStoredAppId(permissions, std::move(receiver));
  }
}

namespace {

void readProfileAndSignIn(const Receiver& receiver) {
  std::shared_ptr<platform::FacebookLoginKit> kit = platform::facebookKit();
  if (!kit) {
    deliver(receiver, nullptr, missingKit());
    return;
  }
  if (!kit->activeSessionIsOpen()) {
    deliver(receiver, nullptr, PalvoraError::createFACEBOOK_SESSION_CLOSEDError());
    return;
  }
  kit->startMeRequest([receiver](nlohmann::json profile, std::optional<PalvoraError> error) {
    // A flow that ended meanwhile (its session closed) does not sign in after all.
    if (receiver.heard()) return;
    if (error) {
      deliver(receiver, nullptr, std::move(error));
      return;
    }
    if (!profile.is_object()) {
      deliver(receiver, nullptr, PalvoraError::createJSON_GETErrorWithString(kProfileObject));
      return;
    }
    // A profile without "username" has no nickname: the sign-in then reports it as required.
    std::optional<PalvoraError> outcome;
    std::shared_ptr<PalvoraUser> user = palvora::detail::Operations::loginBySocial(
        receiver.call ? *receiver.call : palvora::detail::Call::ofDefault(),
        profileText(profile, kProfileId), std::nullopt, profileText(profile, kProfileUsername),
        profileText(profile, kProfileEmail), std::nullopt, profileText(profile, kProfileFirstName),
        profileText(profile, kProfileLastName), &outcome);
    deliver(receiver, std::move(user), std::move(outcome));
  });
}

}  // namespace
