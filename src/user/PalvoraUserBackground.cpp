// Background forms of registration, update and e-mail sign-in.
#include "core/Background.h"
#include "palvora/PalvoraUser.h"

using palvora::detail::errorOnly;
using palvora::detail::ErrorSlot;
using palvora::detail::runInBackground;
using palvora::detail::runInBackgroundOn;
using palvora::detail::toTarget;
using Receiver = PalvoraCallbackTarget;
using UserPtr = std::shared_ptr<PalvoraUser>;

namespace {

bool runRegister(PalvoraUser& u, ErrorSlot* e) { return u.registerWithError(e); }
bool runUpdate(PalvoraUser& u, ErrorSlot* e) { return u.update(e); }

}  // namespace

void PalvoraUser::registerInBackgroundWithBlock(std::function<void(Error)> callback) {
  runInBackgroundOn<bool, PalvoraUser>(*this, runRegister, errorOnly<bool>(std::move(callback)));
}

void PalvoraUser::registerInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<bool, PalvoraUser>(
      *this, runRegister,
      toTarget<Receiver, bool>(std::move(target), [](Receiver& t, bool, Error e) {
        t.callBackRegisterWithError(std::move(e));
      }));
}

void PalvoraUser::updateInBackgroundWithBlock(std::function<void(Error)> callback) {
  runInBackgroundOn<bool, PalvoraUser>(*this, runUpdate, errorOnly<bool>(std::move(callback)));
}

void PalvoraUser::updateInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<bool, PalvoraUser>(
      *this, runUpdate, toTarget<Receiver, bool>(std::move(target), [](Receiver& t, bool, Error e) {
        t.callBackUpdateWithError(std::move(e));
      }));
}

void PalvoraUser::loginInBackgroundWithTarget(Target target, const std::string&,
                                              const std::string& email,
                                              const std::string& password) {
  runInBackground<UserPtr>(
      [email, password](ErrorSlot* e) { return loginWithEmail(email, password, e); },
      toTarget<Receiver, UserPtr>(std::move(target), [](Receiver& t, UserPtr user, Error e) {
        t.callBackLoginWithError(std::move(e), std::move(user));
      }));
}
