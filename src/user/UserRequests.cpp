#include "user/UserRequests.h"

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/Request.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"

namespace palvora::detail {

void addIfPresent(PalvoraClient::Parameters& parameters, const char* key,
                  const std::optional<std::string>& value) {
  if (value) parameters[key] = *value;
}

namespace {

// A request that changes an account or signs in: POST, sent once.
Request accountRequest(const Call& call, const char* url,
                       const PalvoraClient::Parameters& parameters = {}) {
  Request request = requestTo(call, UC_HTTP_POST, url, parameters);
  request.isWrite = true;
  return request;
}

// Sends it; the reply, or nullopt with its error (a refusal made by `refused`).
std::optional<Reply> sendChecked(Request request, RefusalError refused,
                                 std::optional<PalvoraError>* error) {
  request.rules.refused = refused;
  Reply reply = perform(std::move(request));
  if (std::optional<PalvoraError> failure = replyError(reply)) {
    setError(error, std::move(failure));
    return std::nullopt;
  }
  return reply;
}

}  // namespace

std::optional<Reply> sendUserRequest(const Call& call, const char* url,
                                     const PalvoraClient::Parameters& parameters,
                                     RefusalError refused, std::optional<PalvoraError>* error) {
  return sendChecked(accountRequest(call, url, parameters), refused, error);
}

std::optional<nlohmann::json> postForEntry(const Call& call, const char* url,
                                           const PalvoraClient::Parameters& parameters,
                                           std::optional<PalvoraError>* error) {
  Reply reply = perform(accountRequest(call, url, parameters));
  if (std::optional<PalvoraError> failure = failureOf(reply)) {
    setError(error, std::move(failure));
    return std::nullopt;
  }
  // The service answers a known address with an empty object (or, as the service has been
  // seen to, with no object at all), whatever its status; a server failure is not that.
  const nlohmann::json* body = reply.json();
  if (reply.http.status < 500 && (!body || !body->is_object() || body->empty())) {
    setError(error, withExchangeOf(PalvoraError::createALREADY_REGISTERED_EMAILError(), reply));
    return std::nullopt;
  }
  const nlohmann::json* entry = member(body, MC_ENTRYY);
  if (isRefusal(reply) || !entry || !entry->is_object()) {
    setError(error, withExchangeOf(PalvoraError::createINVALID_REQUESTError(), reply));
    return std::nullopt;
  }
  return reply.takeJson()[MC_ENTRYY];
}

std::optional<Reply> sendRpc(const Call& call, const char* method, const nlohmann::json& parameters,
                             RefusalError refused, std::optional<PalvoraError>* error) {
  std::optional<Bytes> body = rpcBody(method, parameters);
  if (!body) {
    setError(error, PalvoraError::createJSON_PUTErrorWithString("params", std::nullopt));
    return std::nullopt;
  }
  Request request = accountRequest(call, UC_REST_RPC);
  request.body = std::move(body);
  return sendChecked(std::move(request), refused, error);
}

}  // namespace palvora::detail
