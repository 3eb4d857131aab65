#include "user/UserRequests.h"

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"

namespace palvora::detail {

void addIfPresent(PalvoraClient::Parameters& parameters, const char* key,
                  const std::optional<std::string>& value) {
  if (value) parameters[key] = *value;
}

std::optional<nlohmann::json> postForEntry(const char* url,
                                           const PalvoraClient::Parameters& parameters,
                                           std::optional<PalvoraError>* error) {
  std::optional<PalvoraError> outcome;
  std::optional<PalvoraClient::Bytes> body =
      PalvoraClient::sharedInstance()->sendWithUrl(url, parameters, UC_HTTP_POST, false, &outcome);
  if (!body) {
    setError(error, outcome.value_or(PalvoraError::createIOError()));
    return std::nullopt;
  }
  std::optional<nlohmann::json> reply = parseJson(body);
  if (!reply || !reply->is_object() || reply->empty()) {
    setError(error, PalvoraError::createALREADY_REGISTERED_EMAILError());
    return std::nullopt;
  }
  const nlohmann::json* entry = member(*reply, MC_ENTRYY);
  if (!entry || !entry->is_object()) {
    setError(error, PalvoraError::createINVALID_REQUESTError());
    return std::nullopt;
  }
  return *entry;
}

}  // namespace palvora::detail
