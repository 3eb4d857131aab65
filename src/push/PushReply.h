// Helpers shared by the push operations: token normalisation and reading service replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Json.h"
#include "core/Request.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraPushInfo.h"

namespace palvora::detail {

// The code the push service puts in "code" on success.
constexpr std::int64_t kPushSuccessCode = 1000;
// Reply members that have no published constant.
constexpr const char* kPushFinishDate = "finishDate";
constexpr const char* kPushRegisterDate = "registerDate";

// The token without "<", ">" and spaces (the printed form of a device token becomes one run).
std::string normalisePushToken(const std::string& token);

// True when `reply` is an object whose "code" reads as the success code.
bool isPushSuccess(const std::optional<nlohmann::json>& reply);
bool isPushSuccess(const nlohmann::json* reply);

// A number of milliseconds since 1970-01-01T00:00:00 UTC as a time point (fractions kept);
// nullopt for a non-number or a value outside the clock's range.
std::optional<std::chrono::system_clock::time_point> timestampFromMilliseconds(
    const nlohmann::json* value);
// The same for a number of seconds.
std::optional<std::chrono::system_clock::time_point> timestampFromSeconds(
    const nlohmann::json* value);

// The "groupName" texts of an array of group objects, in order (elements without a text
// name are skipped); empty for a missing or non-array value.
std::vector<std::string> groupNamesOf(const nlohmann::json* groups);

// The compact JSON text of an array of names; nullopt with JSON_PUT_EXCEPTION under `key`
// when a name is not valid UTF-8.
std::optional<std::string> jsonNameList(const std::vector<std::string>& names, const char* key,
                                        std::optional<PalvoraError>* error);

// A push-service request to `url` for `call`: POST with the parameters, authenticated with
// "apiKey=" and the call's token. Writes (registrations, sends) go out exactly once.
Request pushRequest(const Call& call, const char* url,
                    std::map<std::string, std::string> parameters, bool isWrite);
// Sends it; the reply when it is a success (code 1000), otherwise nullopt with IO_EXCEPTION
// carrying the HTTP status, the service's message and the detail.
std::optional<nlohmann::json> sendPushRequest(Request request, std::optional<PalvoraError>* error);

}  // namespace palvora::detail
