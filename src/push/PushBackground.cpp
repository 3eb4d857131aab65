// Background forms of the push messages and of the registration shortcuts.
#include "core/Background.h"
#include "core/Operations.h"
#include "palvora/PalvoraAndroidPush.h"
#include "palvora/PalvoraIOSPush.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraPushService.h"
#include "palvora/PalvoraURLConstants.h"

using palvora::detail::errorOnly;
using palvora::detail::ErrorSlot;
using palvora::detail::runInBackground;
using palvora::detail::runInBackgroundOn;
using palvora::detail::toTarget;
using Receiver = PalvoraCallbackTarget;
using Error = std::optional<PalvoraError>;
using InfoPtr = std::shared_ptr<PalvoraPushInfo>;
using InfoMap = std::optional<PalvoraPushInfoMap>;

namespace {

// Push callbacks take the error first; the runner delivers the value first.
template <typename Value>
std::function<void(Value, ErrorSlot)> errorFirst(std::function<void(Error, Value)> callback) {
  // An empty callback must stay empty. Wrapped in the lambda it would look like a real one, and
  // calling it would throw std::bad_function_call.
  if (!callback) return nullptr;
  return [callback = std::move(callback)](Value v, ErrorSlot e) {
    callback(std::move(e), std::move(v));
  };
}

using palvora::detail::Call;
using palvora::detail::Operations;

// The send of each message class, with the Call of its background form.
InfoMap sendWith(PalvoraPush& message, const Call& call, ErrorSlot* error) {
  return Operations::sendPush(message, call, error);
}
InfoPtr sendWith(PalvoraIOSPush& message, const Call& call, ErrorSlot* error) {
  return Operations::sendToOnePlatform(message, call, MC_PUSH_IOS_NAME_KEY, IOS_NAME_KEY, error);
}
InfoPtr sendWith(PalvoraAndroidPush& message, const Call& call, ErrorSlot* error) {
  return Operations::sendToOnePlatform(message, call, MC_PUSH_ANDROID_NAME_KEY, ANDROID_NAME_KEY,
                                       error);
}

template <typename Message, typename Value>
Value runSend(Message& message, const Call& call, ErrorSlot* error) {
  return sendWith(message, call, error);
}

// The forms shared by every message class.
template <typename Message, typename Value>
PalvoraRequestHandle sendInBackground(Message& message,
                                      std::function<void(Value, ErrorSlot)> deliver,
                                      const PalvoraRequestOptions* options = nullptr) {
  // Message and Value are spelled out because they also select the runSend instance. An empty
  // deliver means that nobody is told the outcome, and options stays null for the forms that take
  // none.
  return runInBackgroundOn<Value, Message>(message, runSend<Message, Value>, std::move(deliver),
                                           options);
}

// Adapts a callback object to the runner's order of arguments: the value arrives first and is
// swapped behind the error for the receiver's method. The same template serves both kinds of
// Value, so the receiver needs an overload that accepts each.
template <typename Value>
std::function<void(Value, ErrorSlot)> toReceiver(std::shared_ptr<Receiver> target) {
  return toTarget<Receiver, Value>(std::move(target), [](Receiver& t, Value v, Error e) {
    t.callBackSendNotificationWithError(std::move(e), std::move(v));
  });
}

}  // namespace

// Fire and forget: with no deliver function, neither the push info nor an error reaches the
// caller, and the request handle is dropped.
void PalvoraIOSPush::sendNotificationInBackground() {
  sendInBackground<PalvoraIOSPush, InfoPtr>(*this, nullptr);
}
// The callback gets the error first and the push info second; errorFirst does the reordering.
void PalvoraIOSPush::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoPtr)> callback) {
  sendInBackground<PalvoraIOSPush, InfoPtr>(*this, errorFirst<InfoPtr>(std::move(callback)));
}
// The unnamed string is ignored. The result goes to the target's callBackSendNotificationWithError
// whatever text is passed.
void PalvoraIOSPush::sendNotificationInBackgroundWithTarget(Target target, const std::string&) {
  sendInBackground<PalvoraIOSPush, InfoPtr>(*this, toReceiver<InfoPtr>(std::move(target)));
}
// Differs from the form above in passing the caller's options to the runner and in returning the
// request handle instead of dropping it.
PalvoraRequestHandle PalvoraIOSPush::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoPtr)> callback, const PalvoraRequestOptions& options) {
  return sendInBackground<PalvoraIOSPush, InfoPtr>(*this, errorFirst<InfoPtr>(std::move(callback)),
                                                   &options);
}
// As in the form without options, the string has no effect on which method is called.
PalvoraRequestHandle PalvoraIOSPush::sendNotificationInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return sendInBackground<PalvoraIOSPush, InfoPtr>(*this, toReceiver<InfoPtr>(std::move(target)),
                                                   &options);
}

// The Android forms mirror the iOS ones line for line, with only the message class changed. A
// change to one set normally belongs in the other as well.
void PalvoraAndroidPush::sendNotificationInBackground() {
  sendInBackground<PalvoraAndroidPush, InfoPtr>(*this, nullptr);
}
void PalvoraAndroidPush::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoPtr)> callback) {
  sendInBackground<PalvoraAndroidPush, InfoPtr>(*this, errorFirst<InfoPtr>(std::move(callback)));
}
void PalvoraAndroidPush::sendNotificationInBackgroundWithTarget(Target target, const std::string&) {
  sendInBackground<PalvoraAndroidPush, InfoPtr>(*this, toReceiver<InfoPtr>(std::move(target)));
}
PalvoraRequestHandle PalvoraAndroidPush::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoPtr)> callback, const PalvoraRequestOptions& options) {
  return sendInBackground<PalvoraAndroidPush, InfoPtr>(
      *this, errorFirst<InfoPtr>(std::move(callback)), &options);
}
PalvoraRequestHandle PalvoraAndroidPush::sendNotificationInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return sendInBackground<PalvoraAndroidPush, InfoPtr>(
      *this, toReceiver<InfoPtr>(std::move(target)), &options);
}

// For the combined push the value is an optional map of infos instead of a single shared info, so
// InfoMap replaces InfoPtr throughout these five forms.
void PalvoraPush::sendNotificationInBackground() {
  sendInBackground<PalvoraPush, InfoMap>(*this, nullptr);
}
void PalvoraPush::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoMap)> callback) {
  sendInBackground<PalvoraPush, InfoMap>(*this, errorFirst<InfoMap>(std::move(callback)));
}
// The string is ignored here too; toReceiver picks the method.
void PalvoraPush::sendNotificationInBackgroundWithTarget(Target target, const std::string&) {
  sendInBackground<PalvoraPush, InfoMap>(*this, toReceiver<InfoMap>(std::move(target)));
}
PalvoraRequestHandle PalvoraPush::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoMap)> callback, const PalvoraRequestOptions& options) {
  return sendInBackground<PalvoraPush, InfoMap>(*this, errorFirst<InfoMap>(std::move(callback)),
                                                &options);
}
PalvoraRequestHandle PalvoraPush::sendNotificationInBackgroundWithTarget(
    Target target, const std::string&, const PalvoraRequestOptions& options) {
  return sendInBackground<PalvoraPush, InfoMap>(*this, toReceiver<InfoMap>(std::move(target)),
                                                &options);
}

namespace {

PalvoraRequestHandle registration(std::function<void(const Call&, ErrorSlot*)> operation,
                                  std::function<void(Error)> callback,
                                  const PalvoraRequestOptions* options = nullptr) {
  return runInBackground<bool>(
      std::function<bool(const Call&, ErrorSlot*)>(
          [operation = std::move(operation)](const Call& call, ErrorSlot* e) {
            operation(call, e);
            return true;
          }),
      errorOnly<bool>(std::move(callback)), options);
}

}  // namespace

void PalvoraPushService::registerInBackgroundWithToken(const std::string& token) {
  registerInBackgroundWithToken(token, nullptr);
}
void PalvoraPushService::registerInBackgroundWithToken(const std::string& token,
                                                       std::function<void(Error)> callback) {
  registration(
      [token](const Call& c, ErrorSlot* e) { Operations::registerToken(c, token, true, e); },
      std::move(callback));
}
void PalvoraPushService::unRegisterInBackgroundWithToken(const std::string& token) {
  unRegisterInBackgroundWithToken(token, nullptr);
}
void PalvoraPushService::unRegisterInBackgroundWithToken(const std::string& token,
                                                         std::function<void(Error)> callback) {
  registration(
      [token](const Call& c, ErrorSlot* e) { Operations::registerToken(c, token, false, e); },
      std::move(callback));
}
PalvoraRequestHandle PalvoraPushService::registerInBackgroundWithToken(
    const std::string& token, std::function<void(Error)> callback,
    const PalvoraRequestOptions& options) {
  return registration(
      [token](const Call& c, ErrorSlot* e) { Operations::registerToken(c, token, true, e); },
      std::move(callback), &options);
}
PalvoraRequestHandle PalvoraPushService::unRegisterInBackgroundWithToken(
    const std::string& token, std::function<void(Error)> callback,
    const PalvoraRequestOptions& options) {
  return registration(
      [token](const Call& c, ErrorSlot* e) { Operations::registerToken(c, token, false, e); },
      std::move(callback), &options);
}
void PalvoraPushService::registerInBackgroundWithPalvoraDeviceDetail(
    const PalvoraDeviceDetail& deviceDetail) {
  registration(
      [deviceDetail](const Call& c, ErrorSlot* e) {
        Operations::registerDevice(c, URL_REGISTER_DEVICE, deviceDetail, e);
      },
      nullptr);
}
void PalvoraPushService::unRegisterInBackgroundWithPalvoraDeviceDetail(
    const PalvoraDeviceDetail& deviceDetail) {
  registration(
      [deviceDetail](const Call& c, ErrorSlot* e) {
        Operations::registerDevice(c, URL_UNREGISTER_DEVICE, deviceDetail, e);
      },
      nullptr);
}

// The short form targets both platforms and names no device groups; the outcome is not reported.
void PalvoraPushService::sendNotificationInBackgroundWithMessage(
    const std::optional<std::string>& message) {
  PalvoraPush::initWithMessage(message, std::nullopt, true, true)->sendNotificationInBackground();
}
// Builds a message for this one call, with the groups and platform choices passed on as given.
void PalvoraPushService::sendNotificationInBackgroundWithMessage(
    const std::optional<std::string>& message, const std::optional<GroupList>& deviceGroups,
    bool isSendToIOS, bool isSendToAndroid) {
  PalvoraPush::initWithMessage(message, deviceGroups, isSendToIOS, isSendToAndroid)
      ->sendNotificationInBackground();
}
void PalvoraPushService::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoMap)> callback, const std::optional<std::string>& message,
    const std::optional<GroupList>& deviceGroups, bool isSendToIOS, bool isSendToAndroid,
    std::optional<PalvoraError>* /*error: neither read nor written*/) {
  // The new message hands both values unchanged to the caller's callback.
  PalvoraPush::initWithMessage(message, deviceGroups, isSendToIOS, isSendToAndroid)
      ->sendNotificationInBackgroundWithBlock(std::move(callback));
}
// The type of the last argument selects between the two block forms: options lead here and yield a
// request handle, an error pointer leads to the form above, which returns nothing.
PalvoraRequestHandle PalvoraPushService::sendNotificationInBackgroundWithBlock(
    std::function<void(Error, InfoMap)> callback, const std::optional<std::string>& message,
    const std::optional<GroupList>& deviceGroups, bool isSendToIOS, bool isSendToAndroid,
    const PalvoraRequestOptions& options) {
  return PalvoraPush::initWithMessage(message, deviceGroups, isSendToIOS, isSendToAndroid)
      ->sendNotificationInBackgroundWithBlock(std::move(callback), options);
}
