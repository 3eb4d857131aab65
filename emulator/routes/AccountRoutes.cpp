// User accounts of each application: registration, profile and account updates, activation,
// the RPC endpoint (e-mail and Facebook-id sign-in, activation), the REST Facebook and Twitter
// sign-ins that create an account on first use, and the people search.
//
// Accounts live in AccountStore, security tokens in Sessions. Passwords are kept only as
// digests (Passwords.h) and are never logged or sent back; e-mail sign-ins are throttled per
// address (SignInThrottle.h). Sign-in issues a fresh random security token bound to one user
// of one application.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "base/Protocol.h"
#include "base/Util.h"
#include "frame/Routes.h"
#include "query/Condition.h"
#include "routes/Passwords.h"
#include "routes/SignInThrottle.h"
#include "stores/AccountStore.h"
#include "stores/Sessions.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;
using Text = std::optional<std::string>;

// ---- reply forms ---------------------------------------------------------------------------

class AccountRoutes {
 public:
  AccountRoutes(AccountStore& accounts, Sessions& sessions, const Clock& clock,
                const AccountSettings& settings)
      : accounts_(accounts),
        sessions_(sessions),
        placeholder_(settings.placeholderEmail),
        strict_(settings.strict),
        throttle_(clock) {
    dummyDigest();  // made now, so the first unknown address costs no more than others
  }

  void registerUser(const HttpRequest& request, HttpResponse& response, const Caller& caller);
  void updateProfile(const HttpRequest& request, HttpResponse& response, const Caller& caller,
                     bool accountUpdate);
  void socialSignIn(const HttpRequest& request, HttpResponse& response, const Caller& caller,
                    bool twitter);
  void rpc(const HttpRequest& request, HttpResponse& response, const Caller& caller);
  void searchPeople(const HttpRequest& request, HttpResponse& response, const Caller& caller);

 private:
  std::string shownEmail(const Account& a) const { return a.email.value_or(placeholder_); }

  // The person entry of people replies.
  Json personEntry(const Account& a, bool newUser) const {
    Json name = Json::object();
    if (a.name) name[MC_PALVORA_USER_GIVEN_NAME] = *a.name;
    if (a.surname) name[MC_PALVORA_USER_FAMILY_NAME] = *a.surname;
    Json entry = {
        {"id", a.id},
        {MC_PALVORA_USER_EMAILS, Json::array({{{MC_PALVORA_USER_EMAIL_VALUE, shownEmail(a)}}})},
        {MC_PALVORA_USER_NICKNAME, a.nickname},
        {MC_PALVORA_USER_NAME, name},
        {MC_PALVORA_USER_IS_NEW, newUser},
        {MC_PALVORA_USER_MAIL_GENERATED, !a.email}};
    if (a.facebookId) entry[MC_PALVORA_USER_FACEBOOK_ID] = *a.facebookId;
    return entry;
  }

  // The current-user record of sign-in replies, with a fresh security token.
  Json signedInRecord(const std::string& app, const Account& a, bool newUser) {
    Json record = {{MC_PALVORA_USER_SECURITY_TOKEN, sessions_.issueUserToken(app, a.id)},
                   {MC_PALVORA_USER_EMAIL, shownEmail(a)},
                   {MC_PALVORA_USER_DEFAULT_NICKNAME, a.nickname},
                   {MC_PALVORA_USER_NAME, a.name.value_or("")},
                   {MC_PALVORA_USER_SURNAME, a.surname.value_or("")},
                   {MC_PALVORA_USER_IS_NEW, newUser},
                   {MC_PALVORA_USER_MAIL_GENERATED, !a.email}};
    if (a.facebookId) record[MC_PALVORA_USER_FACEBOOK_ID] = *a.facebookId;
    if (a.twitterId) record[MC_PALVORA_USER_TWITTER_ID] = *a.twitterId;
    return record;
  }

  // The fields a people search matches: the person's texts, never the password digest.
  Json searchFields(const Account& a) const {
    Json data = {{MC_PALVORA_USER_EMAIL, shownEmail(a)},
                 {MC_PALVORA_USER_NICKNAME, a.nickname},
                 {MC_PALVORA_USER_MAIL_GENERATED, !a.email}};
    if (a.name) data[MC_PALVORA_USER_NAME] = *a.name;
    if (a.surname) data[MC_PALVORA_USER_SURNAME] = *a.surname;
    if (a.facebookId) data[MC_PALVORA_USER_FACEBOOK_ID] = *a.facebookId;
    if (a.twitterId) data[MC_PALVORA_USER_TWITTER_ID] = *a.twitterId;
    return data;
  }

  // The application's key may change any account (not under --strict); a user's token only
  // that user's own.
  bool mayChange(const Caller& caller, const Account& a) const {
    if (!caller.userId) return !strict_;
    return *caller.userId == a.id;
  }

  // The account an address names: as the service compares them, or folded under --strict.
  std::optional<Account> byEmail(const std::string& app, const std::string& email) {
    return strict_ ? accounts_.byEmailFolded(app, email) : accounts_.byEmail(app, email);
  }

  // The password as it is hashed: NFC-normalised under --strict.
  std::string hashable(const std::string& password) const {
    if (!strict_) return password;
    return normalizedNfc(password).value_or(password);
  }

  // A stored digest matches the password as given or, under --strict, its NFC form (digests
  // made before normalisation keep verifying).
  bool passwordMatches(const std::string& password, const std::string& digest) const {
    if (strict_) {
      std::optional<std::string> nfc = normalizedNfc(password);
      if (nfc && *nfc != password && verifyPassword(*nfc, digest)) return true;
    }
    return verifyPassword(password, digest);
  }

  // The refusal of an address under --strict, if any.
  std::optional<Refusal> emailRefusal(const Text& email) const {
    if (!strict_ || !email) return std::nullopt;
    if (!isPlausibleEmail(*email) || !foldedForComparison(*email)) {
      return Refusal{400,
                     "email must hold one @, no spaces or control characters, at most 254 "
                     "bytes of UTF-8"};
    }
    return std::nullopt;
  }

  // The throttle's key for an address: the same for every spelling that names it.
  std::string throttleKey(const std::string& app, const std::string& email) const {
    std::string folded = foldedForComparison(email).value_or(email);
    return app + "\n" + folded;
  }

  AccountStore& accounts_;
  Sessions& sessions_;
  std::string placeholder_;
  bool strict_;
  SignInThrottle throttle_;
};

// A present, non-empty parameter (an empty text counts as not given).
Text given(const HttpRequest& request, const char* key) {
  Text value = param(request, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The account fields a registration or a first social sign-in carries; nullopt (with the
// refusal sent) when the required nickname is missing or the password is given empty (an
// account that any empty password would open). The caller hashes the password once every
// other check passed.
std::optional<Account> accountFromRequest(const HttpRequest& request, HttpResponse& response) {
  Text nickname = given(request, MC_PALVORA_USER_NICKNAME);
  if (!nickname) {
    replyError(response, 400, "nickname is required");
    return std::nullopt;
  }
  Account a;
  a.nickname = *nickname;
  a.email = given(request, MC_PALVORA_USER_EMAIL);
  a.name = param(request, MC_PALVORA_USER_NAME);
  a.surname = param(request, MC_PALVORA_USER_SURNAME);
  Text password = param(request, MC_PALVORA_USER_PASSWORD);
  if (password && password->empty()) {
    replyError(response, 400, "password must not be empty");
    return std::nullopt;
  }
  return a;
}

void replyRpcError(HttpResponse& response, int status, const std::string& message) {
  replyJson(response, {{MC_CONTENT_ERROR, {{MC_CONTENT_MESSAGE, message}}}}, status);
}

void AccountRoutes::registerUser(const HttpRequest& request, HttpResponse& response,
                                 const Caller& caller) {
  std::optional<Account> read = accountFromRequest(request, response);
  if (!read) return;
  Account& a = *read;
  a.facebookId = given(request, MC_PALVORA_USER_FACEBOOK_ID);
  if (strict_ && (a.facebookId || given(request, MC_PALVORA_USER_TWITTER_ID))) {
    return replyError(response, 400,
                      "under --strict, Facebook and Twitter ids come only from a social sign-in");
  }
  if (std::optional<Refusal> refusal = emailRefusal(a.email)) return replyError(response, *refusal);
  // An address (or Facebook id) that already has an account gets the empty object; it is
  // checked before the slow digest, and again when the account is created.
  if (accounts_.taken(caller.app, a) ||
      (strict_ && a.email && accounts_.foldedTaken(caller.app, *a.email))) {
    return replyJson(response, Json::object(), 409);
  }
  if (Text password = given(request, MC_PALVORA_USER_PASSWORD)) {
    a.passwordHash = hashPassword(hashable(*password));
  }
  if (!accounts_.create(caller.app, a, strict_)) {
    replyJson(response, Json::object(), 409);
    return;
  }
  replyJson(response, {{MC_ENTRYY, personEntry(a, true)}});
}

void AccountRoutes::updateProfile(const HttpRequest& request, HttpResponse& response,
                                  const Caller& caller, bool accountUpdate) {
  Text email = given(request, MC_PALVORA_USER_EMAIL);
  if (!email) {
    replyError(response, 400, "email is required");
    return;
  }
  Text nickname = param(request, MC_PALVORA_USER_NICKNAME);
  Text password = param(request, MC_PALVORA_USER_PASSWORD);
  if (!accountUpdate && nickname && nickname->empty()) {
    replyError(response, 400, "nickname must not be empty");
    return;
  }
  if (accountUpdate && password && password->empty()) {
    replyError(response, 400, "password must not be empty");
    return;
  }
  if (std::optional<Refusal> refusal = emailRefusal(email)) return replyError(response, *refusal);
  // The permission check comes first; the slow digest only for a change that may happen,
  // outside the store's lock; the transaction checks again.
  std::optional<Account> target = byEmail(caller.app, *email);
  if (target && !mayChange(caller, *target)) {
    return replyError(response, 403,
                      strict_ ? "under --strict only the account's own security token may change it"
                              : "a user may change only their own account");
  }
  Text newHash =
      target && accountUpdate && password ? Text(hashPassword(hashable(*password))) : std::nullopt;

  std::optional<Account> updated;
  bool forbidden = false;
  accounts_.transaction([&] {
    std::optional<Account> a = byEmail(caller.app, *email);
    if (!a || !target || a->id != target->id) return;
    if (!mayChange(caller, *a)) {
      forbidden = true;
      return;
    }
    if (Text name = param(request, MC_PALVORA_USER_NAME)) a->name = name;
    if (Text surname = param(request, MC_PALVORA_USER_SURNAME)) a->surname = surname;
    if (!accountUpdate && nickname) a->nickname = *nickname;
    if (newHash) {
      a->passwordHash = newHash;
      // A new password ends every other session of the account.
      if (caller.token && caller.userId == a->id) {
        sessions_.revokeOthers(caller.app, a->id, *caller.token);
      } else {
        sessions_.revokeUser(caller.app, a->id);
      }
    }
    accounts_.save(caller.app, *a);
    updated = a;
  });
  if (forbidden) {
    replyError(response, 403, "a user may change only their own account");
  } else if (!updated) {
    replyError(response, 404, "no account has this e-mail address");
  } else {
    replyJson(response, {{MC_ENTRYY, Json::array({personEntry(*updated, false)})}});
  }
}

void AccountRoutes::socialSignIn(const HttpRequest& request, HttpResponse& response,
                                 const Caller& caller, bool twitter) {
  Text facebookId = given(request, MC_PALVORA_USER_FACEBOOK_ID);
  Text twitterId = given(request, MC_PALVORA_USER_TWITTER_ID);
  if (twitter ? !twitterId : !facebookId) {
    replyError(response, 400, twitter ? "twitterId is required" : "facebookId is required");
    return;
  }
  std::optional<Account> existing = twitter ? accounts_.byTwitterId(caller.app, *twitterId)
                                            : accounts_.byFacebookId(caller.app, *facebookId);
  if (existing) {
    if (!existing->active) {
      replyError(response, 403, "this account is deactivated");
      return;
    }
    replyJson(response, {{MC_ENTRYY, signedInRecord(caller.app, *existing, false)}});
    return;
  }

  // First sign-in with this identity: the account is created.
  std::optional<Account> read = accountFromRequest(request, response);
  if (!read) return;
  Account& a = *read;
  a.facebookId = facebookId;
  if (Text password = given(request, MC_PALVORA_USER_PASSWORD)) {
    a.passwordHash = hashPassword(hashable(*password));
  }
  // On the Facebook sign-in a Twitter name is linked only when no other account has it.
  if (twitterId && (twitter || !accounts_.byTwitterId(caller.app, *twitterId))) {
    a.twitterId = twitterId;
  }
  // An address that belongs to another account is never taken over by a social sign-in.
  if (!accounts_.create(caller.app, a)) {
    replyJson(response, Json::object(), 409);
    return;
  }
  replyJson(response, {{MC_ENTRYY, signedInRecord(caller.app, a, true)}});
}

void AccountRoutes::rpc(const HttpRequest& request, HttpResponse& response, const Caller& caller) {
  std::string parseError;
  std::optional<Json> body = parseLenientJson(request.body, &parseError);
  if (!body || !body->is_object()) {
    replyRpcError(response, 400, "the body is not an RPC call: " + parseError);
    return;
  }
  const Json* method = body->contains("method") ? &(*body)["method"] : nullptr;
  const Json* params = body->contains("params") ? &(*body)["params"] : nullptr;
  if (!method || !method->is_string() || !params || !params->is_object()) {
    replyRpcError(response, 400, "an RPC call needs a method name and a params object");
    return;
  }
  auto text = [&](const char* key) -> Text {
    auto it = params->find(key);
    if (it == params->end() || !it->is_string() || it->get<std::string>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  const std::string name = method->get<std::string>();

  if (name == MC_REST_LOGIN_USER) {
    Text email = text(MC_PALVORA_USER_EMAIL);
    Text password = text(MC_PALVORA_USER_PASSWORD);
    if (!email || !password) {
      replyRpcError(response, 401, "invalid e-mail address or password");
      return;
    }
    // Throttled per address, known or not: the attempt counts before any digest is computed,
    // so guesses sent at once are checked no more often than guesses sent one by one.
    const std::string key = throttleKey(caller.app, *email);
    if (std::int64_t wait = throttle_.admit(key)) {
      std::int64_t seconds = (wait + 999) / 1000;
      response.setHeader("Retry-After", std::to_string(seconds));
      replyRpcError(
          response, 429,
          "too many failed sign-ins for this address; retry in " + std::to_string(seconds) + " s");
      return;
    }
    std::optional<Account> a = byEmail(caller.app, *email);
    // One answer, and one cost, for an unknown address and a wrong password.
    const std::string& digest = a && a->passwordHash ? *a->passwordHash : dummyDigest();
    bool matches = passwordMatches(*password, digest);
    if (!a || !a->passwordHash || !matches) {
      replyRpcError(response, 401, "invalid e-mail address or password");
      return;
    }
    throttle_.succeeded(key);
    if (!a->active) {
      replyRpcError(response, 403, "this account is deactivated");
      return;
    }
    replyJson(response, {{MC_CONTENT_DATA, signedInRecord(caller.app, *a, false)}});
    return;
  }

  if (name == "site.facebookLogin") {
    Text facebookId = text(MC_PALVORA_USER_FACEBOOK_ID);
    std::optional<Account> a =
        facebookId ? accounts_.byFacebookId(caller.app, *facebookId) : std::nullopt;
    if (!a) {
      replyRpcError(response, 401, "no account is tied to this Facebook id");
      return;
    }
    if (!a->active) {
      replyRpcError(response, 403, "this account is deactivated");
      return;
    }
    replyJson(response, {{MC_CONTENT_DATA, signedInRecord(caller.app, *a, false)}});
    return;
  }

  if (name == MC_REST_ACTIVATE_USER || name == MC_REST_DEACTIVATE_USER) {
    const bool activate = name == MC_REST_ACTIVATE_USER;
    Text email = text(MC_PALVORA_USER_EMAIL);
    std::optional<Account> changed;
    bool forbidden = false;
    accounts_.transaction([&] {
      std::optional<Account> a = email ? byEmail(caller.app, *email) : std::nullopt;
      if (!a) return;
      // A deactivated account has no working token: activation stays with the API key.
      if (!(activate && !caller.userId) && !mayChange(caller, *a)) {
        forbidden = true;
        return;
      }
      a->active = activate;
      accounts_.save(caller.app, *a);
      // A deactivated account's security tokens stop working with it.
      if (!activate) sessions_.revokeUser(caller.app, a->id);
      changed = a;
    });
    if (forbidden) {
      replyRpcError(response, 403, "a user may change only their own account");
    } else if (!changed) {
      replyRpcError(response, 404, "no account has this e-mail address");
    } else {
      replyJson(response,
                {{MC_CONTENT_DATA,
                  {{MC_PALVORA_USER_EMAIL, shownEmail(*changed)}, {"active", activate}}}});
    }
    return;
  }

  replyRpcError(response, 400, "unknown RPC method");
}

void AccountRoutes::searchPeople(const HttpRequest& request, HttpResponse& response,
                                 const Caller& caller) {
  Text path = param(request, MC_PATH);
  if (path && *path != UC_PEOPLE_PATH) {
    replyError(response, 400, std::string("people searches take the path ") + UC_PEOPLE_PATH);
    return;
  }
  std::string error;
  std::optional<Condition> condition;
  if (Text text = param(request, MC_CUSTOM_CONDITION)) {
    condition = Condition::compile(*text, &error);
    if (!condition) {
      replyError(response, 400, "customCondition: " + error);
      return;
    }
  }
  std::optional<TextSearch> search;
  if (Text text = param(request, MC_SEARCH_TEXT)) {
    search = TextSearch::compile(*text, &error);
    if (!search) {
      replyError(response, 400, "searchText: " + error);
      return;
    }
  }
  Json entries = Json::array();
  for (const Account& a : accounts_.all(caller.app)) {
    Json data = searchFields(a);
    if (condition && !condition->matches(data)) continue;
    if (search && !search->matches(data)) continue;
    entries.push_back(personEntry(a, false));
  }
  const std::size_t total = entries.size();
  replyJson(response, {{MC_ENTRYY, std::move(entries)}, {MC_CONTENT_TOTAL_RESULTS, total}});
}

}  // namespace

void registerAccountRoutes(RouteTable& table, AccountStore& accounts, Sessions& sessions,
                           const Clock& clock, const AccountSettings& settings) {
  // Every handler holds the module, so it lives exactly as long as the server's routes.
  auto routes = std::make_shared<AccountRoutes>(accounts, sessions, clock, settings);
  auto route = [&table, routes](const char* url, auto member) {
    table.post(endpointPath(url), [routes, member](const HttpRequest& request,
                                                   HttpResponse& response, const Caller& caller) {
      member(*routes, request, response, caller);
    });
  };
  using Rq = const HttpRequest&;
  using Rs = HttpResponse&;
  route(UC_REST_REGISTER_USER_URL,
        [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.registerUser(rq, rs, c); });
  route(UC_REST_PEOPLE_PROFILE_UPDATE_URL,
        [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.updateProfile(rq, rs, c, false); });
  route(UC_REST_PEOPLE_ACCOUNT_UPDATE,
        [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.updateProfile(rq, rs, c, true); });
  route(UC_REST_FACEBOOK_LOGIN,
        [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.socialSignIn(rq, rs, c, false); });
  route(UC_REST_TWITTER_LOGIN,
        [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.socialSignIn(rq, rs, c, true); });
  route(UC_REST_RPC, [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.rpc(rq, rs, c); });
  route(UC_REST_PEOPLE_SEARCH,
        [](AccountRoutes& r, Rq rq, Rs rs, const Caller& c) { r.searchPeople(rq, rs, c); });
}

}  // namespace palvora::emulator
