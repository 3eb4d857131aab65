// Readings of stored values used by the content getters: never throw, never overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace palvora::detail {

// The leading decimal integer of a text (leading blanks skipped, optional sign), clamped to
// the 32-bit range; 0 when the text does not start with one.
std::int32_t leadingInt32(const std::string& text);
// The leading decimal number of a text (blanks, sign, digits, fraction, exponent); 0 when the
// text does not start with one. Overflow gives an infinity, underflow 0.
double leadingDouble(const std::string& text);
// A JSON number without its fraction, clamped to the 32-bit range (NaN gives 0).
std::int32_t numberToInt32(const nlohmann::json& number);
// Compact text of any JSON value; binary values and invalid UTF-8 are written readably.
std::string readableJson(const nlohmann::json& value);
// Time text "YYYY-MM-DD HH:MM:SS +0000" in UTC.
std::string utcTimestampText(std::chrono::system_clock::time_point time);

}  // namespace palvora::detail
