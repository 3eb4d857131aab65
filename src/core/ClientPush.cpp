// palvora::Client's device and push operations, each run by the one implementation of the
// operation (core/Operations.h) with the client's engine.
#include <utility>

#include "core/ClientCalls.h"
#include "core/Operations.h"
#include "palvora/Client.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraURLConstants.h"

namespace palvora {

namespace {

using detail::Operations;
using Error = std::optional<PalvoraError>;

// No error means success, so the operations below that give nothing else back are judged by this
// alone.
Result<void> outcome(const Error& error) { return Result<void>::fromOptional(error); }

}  // namespace

// Registering and unregistering differ only in the URL passed, so both directions and the
// asynchronous form go through here. The error is the only outcome read.
Result<void> Client::registerDeviceOf(const PalvoraDeviceDetail& device, bool registering,
                                      const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  Error error;
  Operations::registerDevice(detail::callOf(engine_, credential_, control),
                             registering ? URL_REGISTER_DEVICE : URL_UNREGISTER_DEVICE, device,
                             &error);
  return outcome(error);
}

Result<void> Client::registerDevice(const PalvoraDeviceDetail& device) const {
  return registerDeviceOf(device, true, nullptr);
}

Result<void> Client::unregisterDevice(const PalvoraDeviceDetail& device) const {
  return registerDeviceOf(device, false, nullptr);
}

Future<void> Client::registerDeviceAsync(const PalvoraDeviceDetail& device) const {
  // The device is copied into the task, so the caller may change or drop its own while the request
  // waits.
  return launch<void>([device](const Client& c, const support::CallControl& control) {
    return c.registerDeviceOf(device, true, &control);
  });
}

Result<void> Client::registerDeviceToken(const std::string& token) const {
  if (!engine_) return detail::noClientError();
  Error error;
  // The flag is the only difference between the two token calls: true registers the token and
  // false unregisters it.
  Operations::registerToken(detail::callOf(engine_, credential_, nullptr), token, true, &error);
  return outcome(error);
}

Result<void> Client::unregisterDeviceToken(const std::string& token) const {
  if (!engine_) return detail::noClientError();
  Error error;
  Operations::registerToken(detail::callOf(engine_, credential_, nullptr), token, false, &error);
  return outcome(error);
}

Result<std::vector<std::string>> Client::deviceGroups() const {
  if (!engine_) return detail::noClientError();
  Error error;
  std::optional<std::vector<std::string>> groups =
      Operations::deviceGroups(detail::callOf(engine_, credential_, nullptr), &error);
  // The order matters: a reported error is passed on as it is, and only a missing list without one
  // becomes an I/O error. An empty list means no groups and is a success.
  if (error) return *error;
  if (!groups) return PalvoraError::createIOError();
  return std::move(*groups);
}

Result<PalvoraPushInfoMap> Client::pushOf(const PushMessage& push,
                                          const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  // With no platform the classic send sends nothing and reports nothing; here that is a
  // failure the caller sees.
  if (!push.ios && !push.android) {
    // This runs before the message is built, so a push with both flags off ends here without a
    // call. One flag is enough to go on.
    return PalvoraError::createREQUIRED_FIELDErrorWithString(std::string("platform"));
  }
  // The last two arguments are positional flags, ios first and then android; swapped, they would
  // still compile and would send to the wrong platform.
  PalvoraPush message(push.message, push.deviceGroups, push.ios, push.android);
  Error error;
  std::optional<PalvoraPushInfoMap> sent =
      Operations::sendPush(message, detail::callOf(engine_, credential_, control), &error);
  if (error) return *error;
  // A missing map is a failure even without an error, so the caller never gets an empty result in
  // place of one.
  if (!sent) return PalvoraError::createIOError();
  return std::move(*sent);
}

Result<PalvoraPushInfoMap> Client::sendPush(const PushMessage& push) const {
  return pushOf(push, nullptr);
}

Future<PalvoraPushInfoMap> Client::sendPushAsync(const PushMessage& push) const {
  // The whole message is copied, and the platform check runs inside the task, so its error comes
  // through the future.
  return launch<PalvoraPushInfoMap>([push](const Client& c, const support::CallControl& control) {
    return c.pushOf(push, &control);
  });
}

}  // namespace palvora
