/*
 * Creates iOS pushes and sends them through the shared single-platform path, with separate
 * constants for the service's channel and the result key.
 */
#include "palvora/PalvoraIOSPush.h"

#include "palvora/PalvoraMobileConstants.h"

std::shared_ptr<PalvoraIOSPush> PalvoraIOSPush::initWithMessage(
    std::optional<std::string> message, const std::optional<GroupList>& withDeviceGroups) {
  return std::make_shared<PalvoraIOSPush>(std::move(message), withDeviceGroups);
}

std::shared_ptr<PalvoraPushInfo> PalvoraIOSPush::sendNotificationWithError(
    std::optional<PalvoraError>* error) {
  return sendToOnePlatform(MC_PUSH_IOS_NAME_KEY, IOS_NAME_KEY, error);
}
