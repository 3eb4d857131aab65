/// @file
/// A push message for the application's iOS devices.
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

/// A push message for iOS devices.
class PalvoraIOSPush : public BasePush {
 public:
  using BasePush::BasePush;

  /// A new message to the given device groups (all iOS devices when absent or empty).
  static std::shared_ptr<PalvoraIOSPush> initWithMessage(
      std::optional<std::string> message, const std::optional<GroupList>& withDeviceGroups);

  /// Sends the message; the iOS record, or nullptr. IO_EXCEPTION when the service reported no
  /// successful platform; cleared (with nullptr) when only another platform succeeded.
  std::shared_ptr<PalvoraPushInfo> sendNotificationWithError(
      std::optional<PalvoraError>* error = nullptr);

  /// Background forms (the message must be owned by a shared pointer, as initWithMessage
  /// makes it; the selector is ignored). Deliver the error first, then the record.
  using Target = std::shared_ptr<PalvoraCallbackTarget>;
  /// The error a background form delivers: absent on success.
  using Error = std::optional<PalvoraError>;
  ///@{
  /// Background forms of sendNotification: deliver the error and the record of the send.
  void sendNotificationInBackground();
  void sendNotificationInBackgroundWithBlock(
      std::function<void(Error, std::shared_ptr<PalvoraPushInfo>)> callback);
  void sendNotificationInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// The same forms, cancellable: each returns the handle of its operation (see
  /// PalvoraRequestHandle::cancel; a send whose request went out may still be delivered).
  PalvoraRequestHandle sendNotificationInBackgroundWithBlock(
      std::function<void(Error, std::shared_ptr<PalvoraPushInfo>)> callback,
      const PalvoraRequestOptions& options);
  PalvoraRequestHandle sendNotificationInBackgroundWithTarget(Target target,
                                                              const std::string& selector,
                                                              const PalvoraRequestOptions& options);
  ///@}
};

PALVORA_API_END
