// Request helpers shared by the account operations and the sign-ins.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraError.h"

namespace palvora::detail {

// Adds `key` = `value` when the value is present (requests carry only the fields that are set).
void addIfPresent(PalvoraClient::Parameters& parameters, const char* key,
                  const std::optional<std::string>& value);

// Sends a parameter request (POST, parameters in the query, no caching) and returns the
// reply's "entry" object. On failure nothing is returned and `error` says why: the client's
// error without a reply, ALREADY_REGISTERED_EMAIL for an empty object (the service's answer
// to a known address), INVALID_REQUEST for any other reply without an "entry" object.
std::optional<nlohmann::json> postForEntry(const char* url,
                                           const PalvoraClient::Parameters& parameters,
                                           std::optional<PalvoraError>* error);

}  // namespace palvora::detail
