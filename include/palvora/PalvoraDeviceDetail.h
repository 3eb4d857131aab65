/// @file
/// A device as the push service knows it: push token, channel, registration date and groups.
///
/// Threads: a plain value; copies may be used on any threads, one object is changed by one thread
/// at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"

namespace palvora::detail {
struct Operations;
}  // namespace palvora::detail

PALVORA_API_BEGIN

/// A device as the push service knows it.
class PalvoraDeviceDetail {
 public:
  /// A point in time.
  using Timestamp = std::chrono::system_clock::time_point;
  /// Device group names.
  using GroupList = std::vector<std::string>;

  /// What the service stores for the device with this token; nullptr with IO_EXCEPTION when
  /// the service gave no reply, an unreadable one or a failure code.
  static std::shared_ptr<PalvoraDeviceDetail> getDeviceDetailWithToken(
      const std::string& token, std::optional<PalvoraError>* error = nullptr);

  ///@{
  /// The push token; "<", ">" and spaces are dropped before it is sent.
  const std::optional<std::string>& token() const { return token_; }
  void setToken(std::optional<std::string> value) { token_ = std::move(value); }
  ///@}
  ///@{
  /// The channel the service reports; registration always sends "ios".
  const std::optional<std::string>& channel() const { return channel_; }
  void setChannel(std::optional<std::string> value) { channel_ = std::move(value); }
  ///@}
  ///@{
  /// When the service registered the device.
  const std::optional<Timestamp>& registerDate() const { return registerDate_; }
  void setRegisterDate(std::optional<Timestamp> value) { registerDate_ = value; }
  ///@}
  ///@{
  /// The device groups; sent on registration when non-empty.
  const std::optional<GroupList>& deviceGroupList() const { return deviceGroupList_; }
  void setDeviceGroupList(std::optional<GroupList> value) { deviceGroupList_ = std::move(value); }
  ///@}

 private:
  friend struct palvora::detail::Operations;
  std::optional<std::string> token_;
  std::optional<std::string> channel_;
  std::optional<Timestamp> registerDate_;
  std::optional<GroupList> deviceGroupList_;
};

PALVORA_API_END
