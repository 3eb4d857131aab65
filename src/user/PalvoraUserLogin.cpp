// Sign-in, the current user and sign-out.
#include <string>

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/Operations.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "user/UserRequests.h"

using palvora::detail::addIfPresent;
using palvora::detail::member;
using palvora::detail::textOf;

using palvora::detail::setError;

namespace {

using Parameters = PalvoraClient::Parameters;

using palvora::detail::Call;
using palvora::detail::kSecurityTokenItem;
using palvora::detail::Operations;

// The RPC method of the Facebook-id sign-in (the method-name table has no entry for it).
constexpr const char* kFacebookLoginMethod = "site.facebookLogin";

// A sign-in record is usable only when it is an object carrying a security token: storing
// the text "(null)" as the token would corrupt the saved session.
bool usableRecord(const nlohmann::json* record) {
  // Covers a reply without the member, because callers hand over the result of `member` unchecked,
  // and it also rejects JSON null, arrays and plain values.
  if (!record || !record->is_object()) return false;
  const nlohmann::json* token = member(*record, MC_PALVORA_USER_SECURITY_TOKEN);
  // A numeric token counts as well as a string one; null, a boolean, a list or an object is turned
  // away before `textOf` can make text of it.
  if (!token || !(token->is_string() || token->is_number())) return false;
  return !textOf(token).empty();
}

// Stores the record as the signed-in user; the caller has checked it with usableRecord.
std::shared_ptr<PalvoraUser> signIn(const Call& call, const nlohmann::json& record) {
  // This also puts the token in the engine's credentials, so it must run only for a record that
  // passed the check.
  std::shared_ptr<PalvoraUser> user = Operations::setCurrentUser(call, record);
  // At this point the user carries its profile fields but not its token, which is set on the
  // object only afterwards.
  palvora::detail::storeCurrentUser(*call.engine, *user);
  // The user keeps the token it signed in with, so requests naming it carry its own token.
  user->setSecurityToken(textOf(member(record, MC_PALVORA_USER_SECURITY_TOKEN)));
  return user;
}

// Signs in through the RPC endpoint and reads the user from the reply's MC_CONTENT_DATA member.
// Returns nullptr with `error` set on failure; `error` itself may be null.
std::shared_ptr<PalvoraUser> rpcLogin(const Call& call, const char* method,
                                      const nlohmann::json& parameters,
                                      std::optional<PalvoraError>* error) {
  // A refused sign-in is NOT_REGISTERED_EMAIL with the service's own message.
  std::optional<palvora::detail::Reply> reply =
      palvora::detail::sendRpc(call, method, parameters, palvora::detail::notRegistered, error);
  // `sendRpc` has already filled in `error`, so it must not be overwritten here.
  if (!reply) return nullptr;
  // `record` is a pointer taken from the reply's JSON, so `reply` has to stay alive until `signIn`
  // has read it.
  const nlohmann::json* record = member(reply->json(), MC_CONTENT_DATA);
  if (!usableRecord(record)) {
    // The service accepted the call but sent no usable user. The error takes the exchange from
    // `reply`, which is still at hand here, unlike in `restLogin`.
    setError(error,
             palvora::detail::withExchangeOf(PalvoraError::createINVALID_REQUESTError(), *reply));
    return nullptr;
  }
  std::shared_ptr<PalvoraUser> user = signIn(call, *record);
  // Clears what an earlier call may have left in the same variable, so that after a success the
  // caller finds no error.
  if (error) error->reset();
  return user;
}

// Signs in through a REST address, with the user in the reply's entry object. It ends as
// `rpcLogin` does, but its failures include ALREADY_REGISTERED_EMAIL: a status 200 reply with the
// body {} gives that error, not INVALID_REQUEST.
std::shared_ptr<PalvoraUser> restLogin(const Call& call, const char* url,
                                       const Parameters& parameters,
                                       std::optional<PalvoraError>* error) {
  std::optional<nlohmann::json> record =
      palvora::detail::postForEntry(call, url, parameters, error);
  if (!record) return nullptr;
  // `postForEntry` guarantees an object but not a token, so an entry holding only a name, say, is
  // refused here and nothing is stored.
  if (!usableRecord(&*record)) {
    setError(error, PalvoraError::createINVALID_REQUESTError());
    return nullptr;
  }
  std::shared_ptr<PalvoraUser> user = signIn(call, *record);
  // Reached only after the user is stored; both failure paths return before it.
  call.engine->finish();
  if (error) error->reset();
  return user;
}

}  // namespace

// The values travel in the RPC body, not as request parameters. Neither is checked here, so an
// empty email or password is still sent.
std::shared_ptr<PalvoraUser> Operations::loginWithEmail(const Call& call, const std::string& email,
                                                        const std::string& password, Error* error) {
  nlohmann::json parameters = {{MC_PALVORA_USER_EMAIL, email},
                               {MC_PALVORA_USER_PASSWORD, password}};
  return rpcLogin(call, MC_REST_LOGIN_USER, parameters, error);
}

std::shared_ptr<PalvoraUser> Operations::loginWithFacebookId(const Call& call,
                                                             const std::string& facebookId,
                                                             Error* error) {
  // The double braces matter: the list of one key and value pair becomes an object, while single
  // braces would give an array of two strings.
  nlohmann::json parameters = {{MC_PALVORA_USER_FACEBOOK_ID, facebookId}};
  return rpcLogin(call, kFacebookLoginMethod, parameters, error);
}

// Needs a nickname and at least one of the two identities; the other fields are optional. A
// missing required field is reported before any request is sent.
std::shared_ptr<PalvoraUser> Operations::loginBySocial(const Call& call, const Text& facebookId,
                                                       const Text& twitterUserName,
                                                       const Text& nickname, const Text& email,
                                                       const Text& password, const Text& name,
                                                       const Text& surname, Error* error) {
  // Tests presence only: a nickname that is present but empty passes.
  if (!nickname) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PALVORA_USER_NICKNAME));
    return nullptr;
  }
  // Either identity is enough, but when both are absent the error names only the Facebook id.
  if (!facebookId && !twitterUserName) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PALVORA_USER_FACEBOOK_ID));
    return nullptr;
  }
  Parameters parameters;
  parameters[MC_PALVORA_USER_NICKNAME] = *nickname;
  const char* url = UC_REST_FACEBOOK_LOGIN;
  // This block must stay ahead of the Facebook one, because the last assignment to `url` wins. A
  // Twitter name alone leaves the Twitter address in place; swapping the blocks would send a
  // request with both identities there.
  if (twitterUserName) {
    parameters[MC_PALVORA_USER_TWITTER_ID] = *twitterUserName;
    url = UC_REST_TWITTER_LOGIN;
  }
  if (facebookId) {
    // With both identities the Facebook sign-in is used, and both are sent.
    parameters[MC_PALVORA_USER_FACEBOOK_ID] = *facebookId;
    url = UC_REST_FACEBOOK_LOGIN;
  }
  // An absent value leaves its key out of the request altogether, while a present empty string is
  // sent as an empty value.
  addIfPresent(parameters, MC_PALVORA_USER_EMAIL, email);
  addIfPresent(parameters, MC_PALVORA_USER_PASSWORD, password);
  addIfPresent(parameters, MC_PALVORA_USER_NAME, name);
  addIfPresent(parameters, MC_PALVORA_USER_SURNAME, surname);
  return restLogin(call, url, parameters, error);
}

// Unlike `loginBySocial`, this requires only the nickname; an absent `facebookId` is left out of
// the request, and the address is fixed.
std::shared_ptr<PalvoraUser> Operations::loginByFacebook(const Call& call, const Text& facebookId,
                                                         const Text& nickname, const Text& email,
                                                         const Text& password, const Text& name,
                                                         const Text& surname, Error* error) {
  if (!nickname) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PALVORA_USER_NICKNAME));
    return nullptr;
  }
  Parameters parameters;
  parameters[MC_PALVORA_USER_NICKNAME] = *nickname;
  addIfPresent(parameters, MC_PALVORA_USER_FACEBOOK_ID, facebookId);
  addIfPresent(parameters, MC_PALVORA_USER_EMAIL, email);
  addIfPresent(parameters, MC_PALVORA_USER_PASSWORD, password);
  addIfPresent(parameters, MC_PALVORA_USER_NAME, name);
  addIfPresent(parameters, MC_PALVORA_USER_SURNAME, surname);
  return restLogin(call, UC_REST_FACEBOOK_LOGIN, parameters, error);
}

// Builds a user from a service record and saves its token. It checks nothing itself, and leaves
// both storing the user and setting the token on the object to `signIn`.
std::shared_ptr<PalvoraUser> Operations::setCurrentUser(const Call& call,
                                                        const nlohmann::json& dictionary) {
  auto user = std::make_shared<PalvoraUser>();
  // The token goes to the credentials of the call's own engine, so clients on different engines
  // each write to their own.
  call.engine->credentials()->put(kSecurityTokenItem,
                                  textOf(member(dictionary, MC_PALVORA_USER_SECURITY_TOKEN)));
  user->setEmail(textOf(member(dictionary, MC_PALVORA_USER_EMAIL)));
  user->setFacebookId(textOf(member(dictionary, MC_PALVORA_USER_FACEBOOK_ID)));
  user->setTwitterUserName(textOf(member(dictionary, MC_PALVORA_USER_TWITTER_ID)));
  // Replies are read with the default-nickname key, whereas the sign-in requests send
  // MC_PALVORA_USER_NICKNAME; the two are not interchangeable.
  user->setNickname(textOf(member(dictionary, MC_PALVORA_USER_DEFAULT_NICKNAME)));
  user->setName(textOf(member(dictionary, MC_PALVORA_USER_NAME)));
  user->setSurname(textOf(member(dictionary, MC_PALVORA_USER_SURNAME)));
  user->setIsNewUser(palvora::detail::boolOf(member(dictionary, MC_PALVORA_USER_IS_NEW)));
  user->setIsGeneratedMail(
      palvora::detail::boolOf(member(dictionary, MC_PALVORA_USER_MAIL_GENERATED)));
  return user;
}

// The static sign-ins add only the default call; the work is in `Operations`, which takes the call
// as an argument so that another client can run it on its own engine.
std::shared_ptr<PalvoraUser> PalvoraUser::loginWithEmail(const std::string& email,
                                                         const std::string& password,
                                                         std::optional<PalvoraError>* error) {
  return Operations::loginWithEmail(Call::ofDefault(), email, password, error);
}

std::shared_ptr<PalvoraUser> PalvoraUser::loginWithFacebookId(const std::string& facebookId,
                                                              std::optional<PalvoraError>* error) {
  return Operations::loginWithFacebookId(Call::ofDefault(), facebookId, error);
}

std::shared_ptr<PalvoraUser> PalvoraUser::loginBySocialWithFacebookId(
    const Text& facebookId, const Text& twitterUserName, const Text& nickname, const Text& email,
    const Text& password, const Text& name, const Text& surname,
    std::optional<PalvoraError>* error) {
  // All seven texts have the same type, so a swapped pair would compile; keep the order equal to
  // that of `Operations::loginBySocial`.
  return Operations::loginBySocial(Call::ofDefault(), facebookId, twitterUserName, nickname, email,
                                   password, name, surname, error);
}

std::shared_ptr<PalvoraUser> PalvoraUser::loginByFacebook(const Text& facebookId,
                                                          const Text& nickname, const Text& email,
                                                          const Text& password, const Text& name,
                                                          const Text& surname,
                                                          std::optional<PalvoraError>* error) {
  return Operations::loginByFacebook(Call::ofDefault(), facebookId, nickname, email, password, name,
                                     surname, error);
}

// Saves the token and returns the user without handing it to `storeCurrentUser`, as a sign-in
// would. `error` is neither set nor cleared.
std::shared_ptr<PalvoraUser> PalvoraUser::setCurrentUserWithDictionary(
    const nlohmann::json& dictionary, std::optional<PalvoraError>* /*error*/) {
  return Operations::setCurrentUser(Call::ofDefault(), dictionary);
}

// The user comes from the cache at each call; no current-user object is held here.
std::shared_ptr<PalvoraUser> PalvoraUser::getCurrentUser() {
  return PalvoraCache::getUserFromCacheWithKey();
}

// Works on the default engine, whichever engine the user signed in with, and reports no result to
// the caller.
void PalvoraUser::logout() {
  palvora::detail::signOutStoredUser(*palvora::detail::defaultEngine());
}
