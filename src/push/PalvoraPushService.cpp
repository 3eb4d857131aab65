#include "palvora/PalvoraPushService.h"

#include "core/Json.h"
#include "core/Operations.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraURLConstants.h"
#include "push/PushReply.h"

using palvora::detail::member;

using palvora::detail::Call;
using palvora::detail::Operations;

namespace palvora::detail {

void Operations::registerToken(const Call& call, const std::string& token, bool isRegistration,
                               Error* error) {
  std::optional<std::string> apiKey = call.engine->apiKey();
  if (!apiKey) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString("apiKey");
    return;
  }
  // The URL carries "st" twice: the call's token first, then among these parameters the
  // application's API key, which the service expects here.
  PalvoraClient::Parameters parameters{{MC_PUSH_REG_ID, normalisePushToken(token)},
                                       {MC_PALVORA_USER_SECURITY_TOKEN, *apiKey},
                                       {MC_TYPE, MC_PUSH_IOS_NAME_KEY}};
  Request request = requestTo(call, UC_HTTP_POST, isRegistration ? URL_REGISTER : URL_UNREGISTER,
                              std::move(parameters));
  request.isWrite = true;
  (void)sendPushRequest(std::move(request), error);
}

void Operations::registerDevice(const Call& call, const std::string& url,
                                const PalvoraDeviceDetail& device, Error* error) {
  if (!device.token()) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString("token");
    return;
  }
  if (!call.engine->apiKey()) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString("apiKey");
    return;
  }
  // Only iOS devices register through the library, whatever channel the record names.
  PalvoraClient::Parameters parameters{{MC_PUSH_REG_ID, normalisePushToken(*device.token())},
                                       {MC_PUSH_CHANNEL, MC_PUSH_IOS_NAME_KEY}};
  const auto& groups = device.deviceGroupList();
  if (groups && !groups->empty()) {
    auto text = jsonNameList(*groups, MC_PUSH_DEVICE_GROUPS, error);
    if (!text) return;
    parameters[MC_PUSH_DEVICE_GROUPS] = *text;
  }
  std::optional<PalvoraError> outcome;
  std::optional<nlohmann::json> reply =
      sendPushRequest(pushRequest(call, url.c_str(), std::move(parameters), true), &outcome);
  const std::string message =
      reply ? textOf(member(*reply, MC_CONTENT_MESSAGE))
            : (outcome && !outcome->serviceMessage().empty() ? outcome->serviceMessage()
                                                             : std::string("(null)"));
  platform::log(platform::LogLevel::Debug, "result; " + message);
  if (error) *error = std::move(outcome);
}

std::optional<std::vector<std::string>> Operations::deviceGroups(const Call& call, Error* error) {
  std::optional<nlohmann::json> reply =
      sendPushRequest(pushRequest(call, URL_GET_DEVICE_GROUPS, {}, false), error);
  if (!reply) return std::nullopt;
  return groupNamesOf(member(*reply, MC_RESULT));
}

}  // namespace palvora::detail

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
  Operations::registerToken(Call::ofDefault(), token, isRegisteration, error);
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
  Operations::registerDevice(Call::ofDefault(), url, withDeviceDetail, error);
}

std::optional<PalvoraPushService::GroupList> PalvoraPushService::getPalvoraDeviceGroupsWithError(
    std::optional<PalvoraError>* error) {
  return Operations::deviceGroups(Call::ofDefault(), error);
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
