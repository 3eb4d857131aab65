/// @file
/// Push messages: the base of the message classes, and the platform names used as keys of the
/// per-platform send results.
///
/// Threads: one message object is used by one thread at a time; a send in flight (its background
/// forms included) owns the message until it has delivered. Different messages may be sent from
/// different threads at once. The platform name keys are constants, readable from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraPushInfo.h"

namespace palvora::detail {
struct Operations;
}  // namespace palvora::detail

PALVORA_API_BEGIN

///@{
/// Platform names: the keys of the per-platform send results.
extern const char* const IOS_NAME_KEY;
extern const char* const ANDROID_NAME_KEY;
///@}

/// A notification text and the device groups it goes to (all devices when the list is empty).
/// Message objects are plain values: they can be changed and sent again.
class BasePush : public std::enable_shared_from_this<BasePush> {
 public:
  /// Request parameters by name (sorted, so equal maps compose equal URLs).
  using Parameters = std::map<std::string, std::string>;
  /// Device group names.
  using GroupList = std::vector<std::string>;

  /// An absent group list gives an empty one.
  BasePush(std::optional<std::string> message, const std::optional<GroupList>& deviceGroups);
  virtual ~BasePush() = default;

  ///@{
  /// The notification text; absent sends none.
  const std::optional<std::string>& message() const { return message_; }
  void setMessage(std::optional<std::string> value) { message_ = std::move(value); }
  ///@}
  ///@{
  /// The device groups the message goes to; empty: all devices.
  const GroupList& deviceGroups() const { return deviceGroups_; }
  void setDeviceGroups(GroupList value) { deviceGroups_ = std::move(value); }
  ///@}

  /// Sends the request parameters to the service's push endpoint and collects the records of
  /// the platforms it reports as successful; absent without a reply or with a failure code.
  /// The error out-parameter is not written.
  std::optional<PalvoraPushInfoMap> preparePushRequestAndResponseWithDictionary(
      const Parameters& dictionary, std::optional<PalvoraError>* withError = nullptr) const;

 protected:
  /// "message", "channels" and (when there are groups) "deviceGroups"; absent with an error
  /// when the message is absent or a name cannot be written as JSON.
  std::optional<Parameters> parametersForChannels(const std::vector<std::string>& channels,
                                                  std::optional<PalvoraError>* error) const;
  /// The send of the single-platform classes: the record stored under `resultKey`, nullptr
  /// with IO_EXCEPTION when no platform succeeded, nullptr with the error cleared when only
  /// another platform did.
  std::shared_ptr<PalvoraPushInfo> sendToOnePlatform(const char* channel, const char* resultKey,
                                                     std::optional<PalvoraError>* error) const;

 private:
  friend struct palvora::detail::Operations;
  std::optional<std::string> message_;
  GroupList deviceGroups_;
};

PALVORA_API_END
