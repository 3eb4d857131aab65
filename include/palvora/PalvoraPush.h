/// @file
/// A push message for the application's iOS devices, Android devices or both.
///
/// Threads: as every push message, used by one thread at a time; different messages may be sent
/// concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "palvora/BasePush.h"
#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"

PALVORA_API_BEGIN

/// A push message for iOS devices, Android devices or both.
///
/// \code
/// PalvoraDeviceDetail device;
/// device.setToken(std::string("<740f4707 bebcf74f 9b7c25d4 8e335894>"));
/// std::optional<PalvoraError> error;
/// PalvoraPushService::registerWithPalvoraDeviceDetail(device, &error);
/// auto message = PalvoraPush::initWithMessage(std::string("Hello"), std::nullopt);
/// message->sendNotificationInBackgroundWithBlock(
///     [](std::optional<PalvoraError> error, std::shared_ptr<PalvoraPushInfo> info) {
///       if (info) std::cout << info->successfullDeviceCount() << " devices\n";
///     });
/// PalvoraMainQueue::runFor(std::chrono::seconds(5));  // the callback runs here
/// \endcode
class PalvoraPush : public BasePush {
 public:
  /// A message to the given device groups on the selected platforms.
  PalvoraPush(std::optional<std::string> message, const std::optional<GroupList>& deviceGroups,
              bool isSendToIOS, bool isSendToAndroid);

  /// A new message to the given device groups on the selected platforms.
  static std::shared_ptr<PalvoraPush> initWithMessage(
      std::optional<std::string> message, const std::optional<GroupList>& withDeviceGroups,
      bool isSendToIOS, bool isSendToAndroid);

  ///@{
  /// Whether the message goes to iOS devices.
  bool isSendToIOS() const { return isSendToIOS_; }
  void setIsSendToIOS(bool value) { isSendToIOS_ = value; }
  ///@}
  ///@{
  /// Whether the message goes to Android devices.
  bool isSendToAndroid() const { return isSendToAndroid_; }
  void setIsSendToAndroid(bool value) { isSendToAndroid_ = value; }
  ///@}

  /// Sends the message; the records of the platforms that succeeded (possibly none), or
  /// absent with IO_EXCEPTION when the service gave no usable reply. With no platform
  /// selected nothing is sent, the result is absent and the error is left untouched.
  std::optional<PalvoraPushInfoMap> sendNotificationWithError(
      std::optional<PalvoraError>* error = nullptr);

  /// Background forms (the message must be owned by a shared pointer, as initWithMessage
  /// makes it; the selector is ignored). Deliver the error first, then the records.
  using Target = std::shared_ptr<PalvoraCallbackTarget>;
  /// The error a background form delivers: absent on success.
  using Error = std::optional<PalvoraError>;
  ///@{
  /// Background forms of sendNotification: deliver the error and the records by platform name.
  void sendNotificationInBackground();
  void sendNotificationInBackgroundWithBlock(
      std::function<void(Error, std::optional<PalvoraPushInfoMap>)> callback);
  void sendNotificationInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// The same forms, cancellable: each returns the handle of its operation (see
  /// PalvoraRequestHandle::cancel; a send whose request went out may still be delivered).
  PalvoraRequestHandle sendNotificationInBackgroundWithBlock(
      std::function<void(Error, std::optional<PalvoraPushInfoMap>)> callback,
      const PalvoraRequestOptions& options);
  PalvoraRequestHandle sendNotificationInBackgroundWithTarget(Target target,
                                                              const std::string& selector,
                                                              const PalvoraRequestOptions& options);
  ///@}

 private:
  bool isSendToIOS_;
  bool isSendToAndroid_;
};

PALVORA_API_END
