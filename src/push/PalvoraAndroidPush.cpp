/*
 * Creates Android pushes and sends them through the shared single-platform path, using one
 * constant as the service's channel and another as the key of the result.
 */
#include "palvora/PalvoraAndroidPush.h"

#include "palvora/PalvoraMobileConstants.h"

std::shared_ptr<PalvoraAndroidPush> PalvoraAndroidPush::initWithMessage(
    std::optional<std::string> message, const std::optional<GroupList>& withDeviceGroups) {
  return std::make_shared<PalvoraAndroidPush>(std::move(message), withDeviceGroups);
}

std::shared_ptr<PalvoraPushInfo> PalvoraAndroidPush::sendNotificationWithError(
    std::optional<PalvoraError>* error) {
  return sendToOnePlatform(MC_PUSH_ANDROID_NAME_KEY, ANDROID_NAME_KEY, error);
}
