/*
 * Registers and unregisters devices for push, lists the device groups, and sends a message in one
 * call. The token forms meet in sendWithToken and the device-record forms in sendWithUrl; both
 * check their inputs first, then go through sendPushRequest, which decides whether the reply
 * counts as success. The sending overloads fill in defaults until the fullest one builds a
 * PalvoraPush and lets it do the work. The API key is read from PalvoraClient at the time of the
 * call, so it has to be set before registering. Failures are reported through the error pointer,
 * which may be null.
 */
#include "palvora/PalvoraPushService.h"

#include "core/Json.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraURLConstants.h"
#include "push/PushReply.h"

using palvora::detail::member;

namespace {

// The registration replies: success clears the error, anything else is IO_EXCEPTION.
}  // namespace

void PalvoraPushService::registerWithToken(const std::string& token,
                                           std::optional<PalvoraError>* error) {
  sendWithToken(token, true, error);
}

void PalvoraPushService::unRegisterWithToken(const std::string& token,
                                             std::optional<PalvoraError>* error) {
  sendWithToken(token, false, error);
}

void PalvoraPushService::sendWithToken(const std::string& token, bool isRegisteration,
                                       std::optional<PalvoraError>* error) {
  // Checked before anything is built, because the key itself becomes a parameter below; without
  // one the call ends here and no request is sent.
  std::optional<std::string> apiKey = PalvoraClient::getApiKey();
  if (!apiKey) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString("apiKey");
    return;
  }
  // The URL carries "st" twice: the client's current token first, then among these
  // parameters the application's API key, which the service expects here.
  PalvoraClient::Parameters parameters{{MC_PUSH_REG_ID, palvora::detail::normalisePushToken(token)},
                                       {MC_PALVORA_USER_SECURITY_TOKEN, *apiKey},
                                       {MC_TYPE, MC_PUSH_IOS_NAME_KEY}};
  palvora::detail::Request request = palvora::detail::requestTo(
      UC_HTTP_POST, isRegisteration ? URL_REGISTER : URL_UNREGISTER, std::move(parameters));
  // This request comes from requestTo rather than pushRequest, so the write mark has to be set by
  // hand. It makes the registration go out exactly once.
  request.isWrite = true;
  (void)palvora::detail::sendPushRequest(std::move(request), error);
}

void PalvoraPushService::registerWithPalvoraDeviceDetail(const PalvoraDeviceDetail& deviceDetail,
                                                         std::optional<PalvoraError>* error) {
  sendWithUrl(URL_REGISTER_DEVICE, deviceDetail, error);
}

void PalvoraPushService::unRegisterWithPalvoraDeviceDetail(const PalvoraDeviceDetail& deviceDetail,
                                                           std::optional<PalvoraError>* error) {
  sendWithUrl(URL_UNREGISTER_DEVICE, deviceDetail, error);
}

void PalvoraPushService::sendWithUrl(const std::string& url,
                                     const PalvoraDeviceDetail& withDeviceDetail,
                                     std::optional<PalvoraError>* error) {
  // The token is optional in the record and is dereferenced below, so a record without one must be
  // turned away here.
  if (!withDeviceDetail.token()) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString("token");
    return;
  }
  // The key's value is not needed here, only its presence: pushRequest marks the request to be
  // authenticated with the API key instead of taking it as a parameter.
  if (!PalvoraClient::getApiKey()) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString("apiKey");
    return;
  }
  // Only iOS devices register through the library, whatever channel the record names.
  PalvoraClient::Parameters parameters{
      {MC_PUSH_REG_ID, palvora::detail::normalisePushToken(*withDeviceDetail.token())},
      {MC_PUSH_CHANNEL, MC_PUSH_IOS_NAME_KEY}};
  const auto& groups = withDeviceDetail.deviceGroupList();
  // An absent list and an empty one are treated alike: the groups parameter is left out altogether
  // rather than sent as [].
  if (groups && !groups->empty()) {
    auto text = palvora::detail::jsonNameList(*groups, MC_PUSH_DEVICE_GROUPS, error);
    // jsonNameList has already filled in the error, so nothing is sent and the caller sees which
    // parameter failed.
    if (!text) return;
    parameters[MC_PUSH_DEVICE_GROUPS] = *text;
  }
  // A local slot is used because the log line below needs the service's message even when the
  // caller passed no error pointer. It is read before being moved to the caller, and on success it
  // is empty, which clears the caller's error.
  std::optional<PalvoraError> outcome;
  std::optional<nlohmann::json> reply = palvora::detail::sendPushRequest(
      palvora::detail::pushRequest(url.c_str(), std::move(parameters), true), &outcome);
  const std::string message =
      reply ? palvora::detail::textOf(member(*reply, MC_CONTENT_MESSAGE))
            : (outcome && !outcome->serviceMessage().empty() ? outcome->serviceMessage()
                                                             : std::string("(null)"));
  palvora::platform::log(palvora::platform::LogLevel::Debug, "result; " + message);
  if (error) *error = std::move(outcome);
}

std::optional<PalvoraPushService::GroupList> PalvoraPushService::getPalvoraDeviceGroupsWithError(
    std::optional<PalvoraError>* error) {
  std::optional<nlohmann::json> reply = palvora::detail::sendPushRequest(
      palvora::detail::pushRequest(URL_GET_DEVICE_GROUPS, {}, false), error);
  // A failed request gives nullopt, while a successful reply whose result is not an array gives an
  // empty list, so callers can tell the two apart.
  if (!reply) return std::nullopt;
  return palvora::detail::groupNamesOf(member(*reply, MC_RESULT));
}

std::optional<PalvoraPushInfoMap> PalvoraPushService::sendNotificationWithMessage(
    const std::optional<std::string>& message, std::optional<PalvoraError>* withError) {
  return sendNotificationWithMessage(message, std::nullopt, true, true, withError);
}

std::optional<PalvoraPushInfoMap> PalvoraPushService::sendNotificationWithMessage(
    const std::optional<std::string>& message, const std::optional<GroupList>& withDeviceGroups,
    std::optional<PalvoraError>* withError) {
  return sendNotificationWithMessage(message, withDeviceGroups, true, true, withError);
}

std::optional<PalvoraPushInfoMap> PalvoraPushService::sendNotificationWithMessage(
    const std::optional<std::string>& message, const std::optional<GroupList>& withDeviceGroups,
    bool isSendToIOS, bool isSendToAndroid, std::optional<PalvoraError>* withError) {
  auto push = PalvoraPush::initWithMessage(message, withDeviceGroups, isSendToIOS, isSendToAndroid);
  std::optional<PalvoraError> local;
  std::optional<PalvoraPushInfoMap> infos = push->sendNotificationWithError(&local);
  // The caller's slot is overwritten on each call, so an error left from an earlier send does not
  // survive one that reports none.
  if (withError) *withError = local;
  return infos;
}
