// A push message for the application's Android devices.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "palvora/BasePush.h"

class PalvoraAndroidPush : public BasePush {
 public:
  using BasePush::BasePush;

  // A new message to the given device groups (all Android devices when absent or empty).
  static std::shared_ptr<PalvoraAndroidPush> initWithMessage(
      std::optional<std::string> message, const std::optional<GroupList>& withDeviceGroups);

  // Sends the message; the Android record, or nullptr. IO_EXCEPTION when the service reported no
  // successful platform; cleared (with nullptr) when only another platform succeeded.
  std::shared_ptr<PalvoraPushInfo> sendNotificationWithError(
      std::optional<PalvoraError>* error = nullptr);
};
