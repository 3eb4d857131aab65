#include "palvora/PalvoraPush.h"

#include "core/Operations.h"
#include "push/PushReply.h"

#include "palvora/PalvoraMobileConstants.h"

PalvoraPush::PalvoraPush(std::optional<std::string> message,
                         const std::optional<GroupList>& deviceGroups, bool isSendToIOS,
                         bool isSendToAndroid)
    : BasePush(std::move(message), deviceGroups),
      isSendToIOS_(isSendToIOS),
      isSendToAndroid_(isSendToAndroid) {}

std::shared_ptr<PalvoraPush> PalvoraPush::initWithMessage(
    std::optional<std::string> message, const std::optional<GroupList>& withDeviceGroups,
    bool isSendToIOS, bool isSendToAndroid) {
  return std::make_shared<PalvoraPush>(std::move(message), withDeviceGroups, isSendToIOS,
                                       isSendToAndroid);
}

std::optional<PalvoraPushInfoMap> PalvoraPush::sendNotificationWithError(
    std::optional<PalvoraError>* error) {
  return palvora::detail::Operations::sendPush(*this, palvora::detail::Call::ofDefault(), error);
}

std::optional<PalvoraPushInfoMap> palvora::detail::Operations::sendPush(const PalvoraPush& push,
                                                                        const Call& call,
                                                                        Error* error) {
  // The service expects the Android channel first.
  std::vector<std::string> channels;
  if (push.isSendToAndroid()) channels.push_back(MC_PUSH_ANDROID_NAME_KEY);
  if (push.isSendToIOS()) channels.push_back(MC_PUSH_IOS_NAME_KEY);
  if (channels.empty()) return std::nullopt;

  std::optional<Parameters> parameters = push.parametersForChannels(channels, error);
  if (!parameters) return std::nullopt;
  // A reply that was read may still name no successful platform: that is an empty map, not
  // an error. No usable reply at all is a failure the caller must be able to see.
  std::optional<PalvoraError> sendError;
  std::optional<PalvoraPushInfoMap> infos = sendPushMessage(call, *parameters, &sendError);
  if (error) {
    if (infos) {
      error->reset();
    } else {
      *error = sendError.value_or(PalvoraError::createIOError());
    }
  }
  return infos;
}
