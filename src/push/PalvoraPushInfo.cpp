#include "palvora/PalvoraPushInfo.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "core/Json.h"
#include "palvora/PalvoraMobileConstants.h"
#include "platform/CRuntime.h"
#include "push/PushReply.h"

using palvora::detail::member;

namespace {

// A text member as it is, a number as its decimal digits; anything else (or nothing) as "".
std::string textField(const nlohmann::json* value) {
  if (!value || !(value->is_string() || value->is_number())) return "";
  return palvora::detail::textOf(value);
}

// A device count: integral numbers as they are, other numbers truncated, anything else 0.
std::int64_t countField(const nlohmann::json* value) {
  if (!value || !value->is_number()) return 0;
  // Tried first because a double holds whole numbers exactly only up to 2^53.
  if (auto exact = palvora::detail::integerOf(value)) return *exact;
  double d = value->get<double>();
  // Converting a double outside the int64 range is undefined, and 9.0e18 lies just below its limit
  // of about 9.22e18. Within it 3.7 becomes 3.
  if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return 0;
  return static_cast<std::int64_t>(d);
}

std::string dateText(const std::optional<PalvoraPushInfo::Timestamp>& date) {
  if (!date) return "(null)";
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*date));
  std::tm utc{};
  if (!palvora::platform::detail::utcCalendarTime(seconds, utc)) return "(null)";
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace

PalvoraPushInfo PalvoraPushInfo::initWithDictionary(const nlohmann::json& dictionary) {
  PalvoraPushInfo info;
  info.path_ = textField(member(dictionary, MC_CONTENT_PATH));
  info.status_ = textField(member(dictionary, MC_PUSH_STATUS));
  info.pushMessage_ = textField(member(dictionary, MC_PUSH_MESSAGE));
  // Only a string counts as an error message here; initWithMessage() also accepts a number, as its
  // digits.
  const nlohmann::json* error = member(dictionary, MC_PUSH_ERROR);
  if (error && error->is_string()) info.errorMessage_ = error->get<std::string>();
  info.successfullDeviceCount_ = countField(member(dictionary, MC_PUSH_SUCCESSFULL));
  info.failedDeviceCount_ = countField(member(dictionary, MC_PUSH_FAILED));
  info.finishDate_ = palvora::detail::timestampFromMilliseconds(
      member(dictionary, palvora::detail::kPushFinishDate));
  info.sendDate_ =
      palvora::detail::timestampFromMilliseconds(member(dictionary, MC_PUSH_SEND_DATE));
  return info;
}

// Differs from initWithDictionary() in its units: the send date is in seconds here, in
// milliseconds there. The finish date is not read.
PalvoraPushInfo PalvoraPushInfo::initWithMessage(const nlohmann::json& message) {
  PalvoraPushInfo info;
  info.path_ = textField(member(message, MC_CONTENT_PATH));
  info.status_ = textField(member(message, MC_PUSH_STATUS));
  info.errorMessage_ = textField(member(message, MC_PUSH_ERROR));
  info.pushMessage_ = textField(member(message, MC_PUSH_MESSAGE));
  info.successfullDeviceCount_ = countField(member(message, MC_PUSH_SUCCESSFULL));
  info.failedDeviceCount_ = countField(member(message, MC_PUSH_FAILED));
  info.sendDate_ = palvora::detail::timestampFromSeconds(member(message, MC_PUSH_SEND_DATE));
  return info;
}

// The finish date is not part of this text, and a missing send date prints as (null).
std::string PalvoraPushInfo::description() const {
  return "path : " + path_ + " status  : " + status_ + " errorMessage : " + errorMessage_ +
         " , successfullDeviceCount : " + std::to_string(successfullDeviceCount_) +
         "  failedDeviceCount : " + std::to_string(failedDeviceCount_) +
         "  pushMessage : " + pushMessage_ + "  sendDate : " + dateText(sendDate_) + " ";
}
