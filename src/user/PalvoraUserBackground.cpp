// Background forms of registration, update and e-mail sign-in.
#include "core/Background.h"
#include "core/Operations.h"
#include "palvora/PalvoraUser.h"

using palvora::detail::errorOnly;
using palvora::detail::ErrorSlot;
using palvora::detail::runInBackground;
using palvora::detail::runInBackgroundOn;
using palvora::detail::toTarget;
using Receiver = PalvoraCallbackTarget;
using UserPtr = std::shared_ptr<PalvoraUser>;
// Shape of a completion: the result of the work first, then the error slot that the work filled.
template <typename Value>
using Deliver = std::function<void(Value, ErrorSlot)>;

namespace {

using palvora::detail::Call;
using palvora::detail::Operations;

bool runRegister(PalvoraUser& u, const Call& call, ErrorSlot* e) {
  return Operations::registerUser(u, call, e);
}
bool runUpdate(PalvoraUser& u, const Call& call, ErrorSlot* e) {
  return Operations::updateUser(u, call, e);
}

// The bool is dropped because the target's method has no place for it. The target tells success
// from failure by the error: registerWithError empties the slot on success, so an empty one means
// registered.
Deliver<bool> toRegistered(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, bool>(std::move(target), [](Receiver& t, bool, ErrorSlot e) {
    t.callBackRegisterWithError(std::move(e));
  });
}
// Same arrangement as toRegistered, but ending in the update callback. When update has nothing to
// send it returns true without writing the slot, so the target gets the slot as it was before the
// work.
Deliver<bool> toUpdated(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, bool>(std::move(target), [](Receiver& t, bool, ErrorSlot e) {
    t.callBackUpdateWithError(std::move(e));
  });
}

PalvoraRequestHandle login(std::shared_ptr<Receiver> target, const std::string& email,
                           const std::string& password, const PalvoraRequestOptions* options) {
  return runInBackground<UserPtr>(
      std::function<UserPtr(const Call&, ErrorSlot*)>(
          [email, password](const Call& call, ErrorSlot* e) {
            return Operations::loginWithEmail(call, email, password, e);
          }),
      toTarget<Receiver, UserPtr>(std::move(target),
                                  [](Receiver& t, UserPtr user, ErrorSlot e) {
                                    t.callBackLoginWithError(std::move(e), std::move(user));
                                  }),
      options);
}

}  // namespace

void PalvoraUser::registerInBackgroundWithBlock(std::function<void(Error)> callback) {
  runInBackgroundOn<bool, PalvoraUser>(*this, runRegister, errorOnly<bool>(std::move(callback)));
}

// The selector string is ignored: toRegistered fixes which method of the target is called.
void PalvoraUser::registerInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<bool, PalvoraUser>(*this, runRegister, toRegistered(std::move(target)));
}

void PalvoraUser::updateInBackgroundWithBlock(std::function<void(Error)> callback) {
  runInBackgroundOn<bool, PalvoraUser>(*this, runUpdate, errorOnly<bool>(std::move(callback)));
}

void PalvoraUser::updateInBackgroundWithTarget(Target target, const std::string&) {
  runInBackgroundOn<bool, PalvoraUser>(*this, runUpdate, toUpdated(std::move(target)));
}

// The request handle from login is discarded, so a caller who needs it must use the form that
// takes options.
void PalvoraUser::loginInBackgroundWithTarget(Target target, const std::string&,
                                              const std::string& email,
                                              const std::string& password) {
  login(std::move(target), email, password, nullptr);
}

// Does the same work as the form without options, but hands the options on and returns the handle
// of the request.
PalvoraRequestHandle PalvoraUser::registerInBackgroundWithBlock(
    std::function<void(Error)> callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<bool, PalvoraUser>(*this, runRegister,
                                              errorOnly<bool>(std::move(callback)), &options);
}

PalvoraRequestHandle PalvoraUser::registerInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<bool, PalvoraUser>(*this, runRegister, toRegistered(std::move(target)),
                                              &options);
}

PalvoraRequestHandle PalvoraUser::updateInBackgroundWithBlock(
    std::function<void(Error)> callback, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<bool, PalvoraUser>(*this, runUpdate,
                                              errorOnly<bool>(std::move(callback)), &options);
}

PalvoraRequestHandle PalvoraUser::updateInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return runInBackgroundOn<bool, PalvoraUser>(*this, runUpdate, toUpdated(std::move(target)),
                                              &options);
}

PalvoraRequestHandle PalvoraUser::loginInBackgroundWithTarget(
    Target target, const std::string&, const std::string& email, const std::string& password,
    const PalvoraRequestOptions& options) {
  return login(std::move(target), email, password, &options);
}
