/// @file
/// Device registration for push notifications, device groups and the shortcut sends.
///
/// Threads: every call may run on any thread at the same time as any other; the requests carry the
/// process-wide API key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraDeviceDetail.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraPushInfo.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"

PALVORA_API_BEGIN

/// Device registration, device groups and shortcut sends (all static).
class PalvoraPushService {
 public:
  /// Device group names.
  using GroupList = std::vector<std::string>;

  /// The registration operations report IO_EXCEPTION when the service gave no reply or a
  /// failure code, and REQUIRED_FIELD (sending nothing) without an API key or a device token.
  /// Registers the iOS device token with the service.
  static void registerWithToken(const std::string& token,
                                std::optional<PalvoraError>* error = nullptr);
  /// Unregisters the iOS device token.
  static void unRegisterWithToken(const std::string& token,
                                  std::optional<PalvoraError>* error = nullptr);
  /// Registers (true) or unregisters (false) the token.
  static void sendWithToken(const std::string& token, bool isRegisteration,
                            std::optional<PalvoraError>* error = nullptr);
  /// Registers the device with its groups (the channel sent is always "ios").
  static void registerWithPalvoraDeviceDetail(const PalvoraDeviceDetail& deviceDetail,
                                              std::optional<PalvoraError>* error = nullptr);
  /// Unregisters the device with its groups.
  static void unRegisterWithPalvoraDeviceDetail(const PalvoraDeviceDetail& deviceDetail,
                                                std::optional<PalvoraError>* error = nullptr);
  /// Sends the device detail to a registration endpoint and logs the service's message.
  static void sendWithUrl(const std::string& url, const PalvoraDeviceDetail& withDeviceDetail,
                          std::optional<PalvoraError>* error = nullptr);
  /// The application's device group names in the service's order; absent with IO_EXCEPTION.
  static std::optional<GroupList> getPalvoraDeviceGroupsWithError(
      std::optional<PalvoraError>* error = nullptr);

  /// The shortcut sends build a PalvoraPush and send it. They copy its error into `withError`,
  /// so with no platform selected nothing is sent and the error is cleared.
  /// To every iOS and Android device.
  static std::optional<PalvoraPushInfoMap> sendNotificationWithMessage(
      const std::optional<std::string>& message, std::optional<PalvoraError>* withError = nullptr);
  /// To the devices of these groups on both platforms.
  static std::optional<PalvoraPushInfoMap> sendNotificationWithMessage(
      const std::optional<std::string>& message, const std::optional<GroupList>& withDeviceGroups,
      std::optional<PalvoraError>* withError = nullptr);
  /// To the devices of these groups on the selected platforms.
  static std::optional<PalvoraPushInfoMap> sendNotificationWithMessage(
      const std::optional<std::string>& message, const std::optional<GroupList>& withDeviceGroups,
      bool isSendToIOS, bool isSendToAndroid, std::optional<PalvoraError>* withError = nullptr);

  /// Background forms: run on a worker; the callbacks run on the main thread with the
  /// registration's error (empty on success).
  using Error = std::optional<PalvoraError>;
  ///@{
  /// Background forms of the registrations: fire-and-forget, or a callback that receives the error.
  static void registerInBackgroundWithToken(const std::string& token);
  static void registerInBackgroundWithToken(const std::string& token,
                                            std::function<void(Error)> callback);
  static void unRegisterInBackgroundWithToken(const std::string& token);
  static void unRegisterInBackgroundWithToken(const std::string& token,
                                              std::function<void(Error)> callback);
  static void registerInBackgroundWithPalvoraDeviceDetail(const PalvoraDeviceDetail& deviceDetail);
  static void unRegisterInBackgroundWithPalvoraDeviceDetail(
      const PalvoraDeviceDetail& deviceDetail);
  ///@}
  ///@{
  /// Sends through a new PalvoraPush (to both platforms, all devices, in the first form).
  static void sendNotificationInBackgroundWithMessage(const std::optional<std::string>& message);
  static void sendNotificationInBackgroundWithMessage(const std::optional<std::string>& message,
                                                      const std::optional<GroupList>& deviceGroups,
                                                      bool isSendToIOS, bool isSendToAndroid);
  ///@}
  /// As above with a callback (error first, then the records); `error` is neither read nor
  /// written.
  static void sendNotificationInBackgroundWithBlock(
      std::function<void(Error, std::optional<PalvoraPushInfoMap>)> callback,
      const std::optional<std::string>& message, const std::optional<GroupList>& deviceGroups,
      bool isSendToIOS, bool isSendToAndroid, std::optional<PalvoraError>* error = nullptr);
  ///@{
  /// The forms with a callback, cancellable: each returns the handle of its operation (see
  /// PalvoraRequestHandle::cancel). Pass the options as PalvoraRequestOptions() (a bare {}
  /// would also match the error pointer above).
  static PalvoraRequestHandle registerInBackgroundWithToken(const std::string& token,
                                                            std::function<void(Error)> callback,
                                                            const PalvoraRequestOptions& options);
  static PalvoraRequestHandle unRegisterInBackgroundWithToken(const std::string& token,
                                                              std::function<void(Error)> callback,
                                                              const PalvoraRequestOptions& options);
  static PalvoraRequestHandle sendNotificationInBackgroundWithBlock(
      std::function<void(Error, std::optional<PalvoraPushInfoMap>)> callback,
      const std::optional<std::string>& message, const std::optional<GroupList>& deviceGroups,
      bool isSendToIOS, bool isSendToAndroid, const PalvoraRequestOptions& options);
  ///@}
};

PALVORA_API_END
