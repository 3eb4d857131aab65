// Request helpers shared by the account operations and the sign-ins.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraError.h"

namespace palvora::detail {

// Adds `key` = `value` when the value is present (requests carry only the fields that are set).
void addIfPresent(PalvoraClient::Parameters& parameters, const char* key,
                  const std::optional<std::string>& value);

// Sends a parameter request (POST, parameters in the query, no caching, sent once); the
// reply, or nullopt with the error: IO_EXCEPTION without a reply, `refused` (with the status
// and the service's message) for a refusal.
std::optional<Reply> sendUserRequest(const Call& call, const char* url,
                                     const PalvoraClient::Parameters& parameters,
                                     RefusalError refused, std::optional<PalvoraError>* error);

// Sends a parameter request and returns the reply's "entry" object. On failure nothing is
// returned and `error` says why: IO_EXCEPTION without a reply, ALREADY_REGISTERED_EMAIL for
// an empty object or a body that is no object (the service's answer to a known address,
// whatever its status below 500),
// INVALID_REQUEST for a refusal or any other reply without an "entry" object.
std::optional<nlohmann::json> postForEntry(const Call& call, const char* url,
                                           const PalvoraClient::Parameters& parameters,
                                           std::optional<PalvoraError>* error);

// Sends an RPC call (POST to the RPC endpoint, sent once); the reply, or nullopt with the
// error as sendUserRequest gives it.
std::optional<Reply> sendRpc(const Call& call, const char* method, const nlohmann::json& parameters,
                             RefusalError refused, std::optional<PalvoraError>* error);

}  // namespace palvora::detail
