/// @file
/// The outcome of a push send on one platform, as the service reports it.
///
/// Threads: a plain value; copies may be used on any threads, one object is changed by one thread
/// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// The outcome of a push send on one platform.
class PalvoraPushInfo {
 public:
  /// A point in time.
  using Timestamp = std::chrono::system_clock::time_point;

  /// A record from one platform's "result" object; dates arrive in milliseconds since 1970.
  static PalvoraPushInfo initWithDictionary(const nlohmann::json& dictionary);
  /// A record from an application's object whose "sendDate" is already in seconds since 1970.
  static PalvoraPushInfo initWithMessage(const nlohmann::json& message);

  ///@{
  /// The path of the send on the service.
  const std::string& path() const { return path_; }
  void setPath(std::string value) { path_ = std::move(value); }
  ///@}
  ///@{
  /// The send's status as the service reports it.
  const std::string& status() const { return status_; }
  void setStatus(std::string value) { status_ = std::move(value); }
  ///@}
  ///@{
  /// The service's error message, empty when none.
  const std::string& errorMessage() const { return errorMessage_; }
  void setErrorMessage(std::string value) { errorMessage_ = std::move(value); }
  ///@}
  ///@{
  /// Devices the push reached.
  std::int64_t successfullDeviceCount() const { return successfullDeviceCount_; }
  void setSuccessfullDeviceCount(std::int64_t value) { successfullDeviceCount_ = value; }
  ///@}
  ///@{
  /// Devices the push did not reach.
  std::int64_t failedDeviceCount() const { return failedDeviceCount_; }
  void setFailedDeviceCount(std::int64_t value) { failedDeviceCount_ = value; }
  ///@}
  ///@{
  /// The message text that was sent.
  const std::string& pushMessage() const { return pushMessage_; }
  void setPushMessage(std::string value) { pushMessage_ = std::move(value); }
  ///@}
  ///@{
  /// When the send started.
  const std::optional<Timestamp>& sendDate() const { return sendDate_; }
  void setSendDate(std::optional<Timestamp> value) { sendDate_ = value; }
  ///@}
  ///@{
  /// When the send finished.
  const std::optional<Timestamp>& finishDate() const { return finishDate_; }
  void setFinishDate(std::optional<Timestamp> value) { finishDate_ = value; }
  ///@}

  /// "path : .. status  : .. errorMessage : .. , successfullDeviceCount : ..  failedDeviceCount
  /// : ..  pushMessage : ..  sendDate : .. " (dates in UTC, an absent date as "(null)").
  std::string description() const;

 private:
  std::string path_;
  std::string status_;
  std::string errorMessage_;
  std::int64_t successfullDeviceCount_ = 0;
  std::int64_t failedDeviceCount_ = 0;
  std::string pushMessage_;
  std::optional<Timestamp> sendDate_;
  std::optional<Timestamp> finishDate_;
};

/// The result of a multi-platform send: IOS_NAME_KEY / ANDROID_NAME_KEY to that platform's
/// record, holding only the platforms the service reported as successful.
using PalvoraPushInfoMap = std::map<std::string, PalvoraPushInfo>;

PALVORA_API_END
