// Account operations of PalvoraUser: registration, profile and account update, activation.
#include <map>
#include <string>

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/Operations.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "user/UserRequests.h"

using palvora::detail::addIfPresent;
using palvora::detail::member;

using palvora::detail::setError;

namespace {

using Parameters = PalvoraClient::Parameters;

// The first person entry of an update reply ("entry" is an array), or nullptr.
const nlohmann::json* firstEntry(const nlohmann::json* reply) {
  const nlohmann::json* entries = member(reply, MC_ENTRYY);
  if (!entries || !entries->is_array() || entries->empty() || !(*entries)[0].is_object()) {
    return nullptr;
  }
  return &(*entries)[0];
}

}  // namespace

namespace palvora::detail {

bool Operations::activateUser(const Call& call, const char* method, const std::string& email,
                              Error* error) {
  nlohmann::json parameters = {{MC_PALVORA_USER_EMAIL, email}};
  if (!sendRpc(call, method, parameters, invalidRequest, error)) return false;
  setError(error, std::nullopt);
  return true;
}

bool Operations::registerUser(PalvoraUser& user, const Call& call, Error* error) {
  const Text& nickname_ = user.nickname();
  const Text& facebookId_ = user.facebookId();
  const Text& email_ = user.email();
  const Text& password_ = user.password();
  const Text& name_ = user.name();
  const Text& surname_ = user.surname();
  if (!nickname_) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PALVORA_USER_NICKNAME));
    return false;
  }
  Parameters parameters;
  parameters[MC_PALVORA_USER_NICKNAME] = *nickname_;
  addIfPresent(parameters, MC_PALVORA_USER_FACEBOOK_ID, facebookId_);
  addIfPresent(parameters, MC_PALVORA_USER_EMAIL, email_);
  addIfPresent(parameters, MC_PALVORA_USER_PASSWORD, password_);
  addIfPresent(parameters, MC_PALVORA_USER_NAME, name_);
  addIfPresent(parameters, MC_PALVORA_USER_SURNAME, surname_);

  // A reply without the new person entry is a refusal, not a registration.
  std::optional<nlohmann::json> entry =
      postForEntry(call, UC_REST_REGISTER_USER_URL, parameters, error);
  if (!entry) return false;
  user.setUserWithDictionary(*entry);
  call.engine->finish();
  setError(error, std::nullopt);
  return true;
}

bool Operations::updateUser(PalvoraUser& user, const Call& call, Error* error) {
  const Text& nickname_ = user.nickname();
  const Text& email_ = user.email();
  const Text& password_ = user.password();
  const Text& name_ = user.name();
  const Text& surname_ = user.surname();
  const bool profileDue = nickname_.has_value();
  const bool accountDue = password_.has_value();
  if (!profileDue && !accountDue) {
    call.engine->finish();
    return true;  // nothing to send; the error out-parameter is left as it was
  }
  if (!email_) {
    call.engine->finish();
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PALVORA_USER_EMAIL));
    return false;
  }

  // One list shared by both requests: the account update never carries the nickname.
  Parameters parameters;
  parameters[MC_PALVORA_USER_EMAIL] = *email_;
  addIfPresent(parameters, MC_PALVORA_USER_NAME, name_);
  addIfPresent(parameters, MC_PALVORA_USER_SURNAME, surname_);

  // The result is true only when every request sent succeeded; the error reported is that of
  // the first request that failed.
  std::optional<PalvoraError> firstFailure;
  auto send = [&](const char* url) {
    std::optional<PalvoraError> outcome;
    std::optional<Reply> reply = sendUserRequest(call, url, parameters, invalidRequest, &outcome);
    if (!reply) {
      if (!firstFailure) firstFailure = std::move(outcome);
      return;
    }
    if (const nlohmann::json* entry = firstEntry(reply->json())) {
      user.setUserWithDictionary(*entry);
    }
  };

  if (profileDue) {
    parameters[MC_PALVORA_USER_NICKNAME] = *nickname_;
    send(UC_REST_PEOPLE_PROFILE_UPDATE_URL);
  }
  if (accountDue) {
    parameters.erase(MC_PALVORA_USER_NICKNAME);
    parameters[MC_PALVORA_USER_PASSWORD] = *password_;
    send(UC_REST_PEOPLE_ACCOUNT_UPDATE);
  }
  call.engine->finish();
  if (firstFailure) {
    setError(error, *firstFailure);
    return false;
  }
  setError(error, std::nullopt);
  return true;
}

}  // namespace palvora::detail

using palvora::detail::Call;
using palvora::detail::Operations;

bool PalvoraUser::registerWithError(std::optional<PalvoraError>* error) {
  return Operations::registerUser(*this, Call::ofDefault(), error);
}

bool PalvoraUser::update(std::optional<PalvoraError>* error) {
  return Operations::updateUser(*this, Call::ofDefault(), error);
}

bool PalvoraUser::activateUserWithEmail(const std::string& email,
                                        std::optional<PalvoraError>* error) {
  return Operations::activateUser(Call::ofDefault(), MC_REST_ACTIVATE_USER, email, error);
}

bool PalvoraUser::deactivateUserWithEmail(const std::string& email,
                                          std::optional<PalvoraError>* error) {
  return Operations::activateUser(Call::ofDefault(), MC_REST_DEACTIVATE_USER, email, error);
}
