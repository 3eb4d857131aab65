// User accounts of each application: registration, profile and account updates, activation,
// the RPC endpoint (e-mail and Facebook-id sign-in, activation), the REST Facebook and Twitter
// sign-ins that create an account on first use, and the people search.
//
// Passwords are kept only as salted PBKDF2-HMAC-SHA512 digests and are never logged or sent
// back. Sign-in issues a fresh random security token bound to one user of one application.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/Condition.h"
#include "frame/Emulator.h"
#include "base/Protocol.h"
#include "frame/Routes.h"
#include "base/Util.h"
#include "palvora/common/ThreadSafety.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;
using Text = std::optional<std::string>;

// ---- password digests ----------------------------------------------------------------------

constexpr const char* kDigestScheme = "pbkdf2-sha512";
constexpr int kDigestIterations = 210000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 64;

std::string toHex(const unsigned char* data, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<unsigned char>> fromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

std::optional<std::vector<unsigned char>> derive(const std::string& password,
                                                 const std::vector<unsigned char>& salt,
                                                 int iterations) {
  std::vector<unsigned char> out(kDigestBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

// "pbkdf2-sha512$<iterations>$<salt hex>$<digest hex>"; throws when no randomness is at hand.
std::string hashPassword(const std::string& password) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("no random source for a password salt");
  }
  std::optional<std::vector<unsigned char>> digest = derive(password, salt, kDigestIterations);
  if (!digest) throw std::runtime_error("password digest failed");
  return std::string(kDigestScheme) + "$" + std::to_string(kDigestIterations) + "$" +
         toHex(salt.data(), salt.size()) + "$" + toHex(digest->data(), digest->size());
}

bool verifyPassword(const std::string& password, const std::string& stored) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kDigestScheme) return false;
  int iterations = 0;
  try {
    iterations = std::stoi(parts[1]);
  } catch (const std::exception&) {
    return false;
  }
  std::optional<std::vector<unsigned char>> salt = fromHex(parts[2]);
  std::optional<std::vector<unsigned char>> expected = fromHex(parts[3]);
  if (iterations <= 0 || !salt || !expected || expected->size() != kDigestBytes) return false;
  std::optional<std::vector<unsigned char>> actual = derive(password, *salt, iterations);
  return actual && CRYPTO_memcmp(actual->data(), expected->data(), kDigestBytes) == 0;
}

// A digest of a password nobody knows: an unknown address is checked against it, so that it
// costs as much as a known address with a wrong password.
const std::string& dummyDigest() {
  static const std::string digest = hashPassword(randomHex(16));
  return digest;
}

// ---- sign-in throttling --------------------------------------------------------------------

// Failed sign-ins in a row per address (known or not, so that a refusal tells nothing):
// after kFreeFailures, each further attempt waits, the wait doubling from kFirstWait up to
// kLongestWait; a success clears the address. Kept in memory, at most kMaxTracked addresses
// (the oldest entry goes first).
class SignInThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::int64_t kFirstWaitMs = 5000;
  static constexpr std::int64_t kLongestWaitMs = 15LL * 60 * 1000;
  static constexpr std::size_t kMaxTracked = 100000;

  // Milliseconds until `key` may try again; 0 when it may now.
  std::int64_t waitMs(const std::string& key) {
    palvora::detail::MutexLock lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return 0;
    return std::max<std::int64_t>(0, found->second.notBeforeMs - nowMs());
  }

  void failed(const std::string& key) {
    palvora::detail::MutexLock lock(mutex_);
    if (entries_.size() >= kMaxTracked && !entries_.count(key)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.lastMs < b.second.lastMs;
      });
      entries_.erase(oldest);
    }
    Entry& entry = entries_[key];
    entry.lastMs = nowMs();
    if (++entry.failures >= kFreeFailures) {
      int doublings = std::min(entry.failures - kFreeFailures, 20);
      entry.notBeforeMs = entry.lastMs + std::min(kLongestWaitMs, kFirstWaitMs << doublings);
    }
  }

  void succeeded(const std::string& key) {
    palvora::detail::MutexLock lock(mutex_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    int failures = 0;
    std::int64_t notBeforeMs = 0;
    std::int64_t lastMs = 0;
  };
  palvora::detail::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

// ---- the accounts table --------------------------------------------------------------------

struct Account {
  std::string id;
  Text email;  // absent: the account was created without one (the placeholder is shown)
  std::string nickname;
  Text name;
  Text surname;
  Text facebookId;
  Text twitterId;
  Text passwordHash;
  bool active = true;
};

SqlValue sqlText(const Text& value) {
  if (!value) return nullptr;
  return *value;
}

Text rowText(const Row& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  return row.text(column);
}

constexpr const char* kColumns =
    "id, email, nickname, name, surname, facebook_id, twitter_id, password_hash, active";

Account accountFrom(const Row& row) {
  Account a;
  a.id = row.text(0);
  a.email = rowText(row, 1);
  a.nickname = row.text(2);
  a.name = rowText(row, 3);
  a.surname = rowText(row, 4);
  a.facebookId = rowText(row, 5);
  a.twitterId = rowText(row, 6);
  a.passwordHash = rowText(row, 7);
  a.active = row.integer(8) != 0;
  return a;
}

class Accounts {
 public:
  explicit Accounts(Store& store) : store_(store) {
    // E-mail addresses are unique per application regardless of letter case; NULLs (accounts
    // without an address) never collide.
    store_.addSchema(
        "CREATE TABLE IF NOT EXISTS accounts ("
        " app TEXT NOT NULL,"
        " id TEXT NOT NULL,"
        " email TEXT COLLATE NOCASE,"
        " nickname TEXT NOT NULL,"
        " name TEXT,"
        " surname TEXT,"
        " facebook_id TEXT,"
        " twitter_id TEXT,"
        " password_hash TEXT,"
        " active INTEGER NOT NULL DEFAULT 1,"
        " created_ms INTEGER NOT NULL,"
        " PRIMARY KEY (app, id));"
        "CREATE UNIQUE INDEX IF NOT EXISTS accounts_email ON accounts (app, email);"
        "CREATE UNIQUE INDEX IF NOT EXISTS accounts_facebook ON accounts (app, facebook_id);"
        "CREATE UNIQUE INDEX IF NOT EXISTS accounts_twitter ON accounts (app, twitter_id);");
    // The folded address (NFC and case folding) that --strict compares; added to databases
    // made before it and filled in for their accounts.
    bool hasFolded = false;
    store_.exec("PRAGMA table_info(accounts)", {},
                [&](const Row& row) { hasFolded = hasFolded || row.text(1) == "email_folded"; });
    if (!hasFolded) store_.addSchema("ALTER TABLE accounts ADD COLUMN email_folded TEXT;");
    store_.addSchema(
        "CREATE INDEX IF NOT EXISTS accounts_email_folded ON accounts (app, email_folded);");
    std::vector<std::pair<std::string, std::string>> unfilled;
    store_.exec(
        "SELECT app, id, email FROM accounts WHERE email IS NOT NULL AND email_folded IS NULL", {},
        [&](const Row& row) {
          unfilled.emplace_back(row.text(0) + "\n" + row.text(1), row.text(2));
        });
    for (const auto& [key, email] : unfilled) {
      std::size_t cut = key.find('\n');
      store_.exec(
          "UPDATE accounts SET email_folded = ? WHERE app = ? AND id = ?",
          {foldedForComparison(email).value_or(email), key.substr(0, cut), key.substr(cut + 1)});
    }
    store_.addAppTable("accounts");
  }

  // Under --strict an address names the account that holds it exactly (letter case aside,
  // as before), else the one account whose address folds to the same text.
  std::optional<Account> byEmailFolded(const std::string& app, const std::string& email) {
    if (std::optional<Account> exact = byEmail(app, email)) return exact;
    std::optional<std::string> folded = foldedForComparison(email);
    if (!folded) return std::nullopt;
    std::vector<Account> found;
    store_.exec(std::string("SELECT ") + kColumns +
                    " FROM accounts WHERE app = ? AND email_folded = ? LIMIT 2",
                {app, *folded}, [&](const Row& row) { found.push_back(accountFrom(row)); });
    if (found.size() != 1) return std::nullopt;  // none, or colliding accounts made before
    return found.front();
  }

  bool foldedTaken(const std::string& app, const std::string& email) {
    std::optional<std::string> folded = foldedForComparison(email);
    return folded &&
           store_.queryInteger("SELECT 1 FROM accounts WHERE app = ? AND email_folded = ?",
                               {app, *folded});
  }

  Store& store() { return store_; }

  std::optional<Account> findBy(const std::string& app, const char* column,
                                const std::string& value) {
    std::optional<Account> found;
    store_.exec(
        std::string("SELECT ") + kColumns + " FROM accounts WHERE app = ? AND " + column + " = ?",
        {app, value}, [&](const Row& row) { found = accountFrom(row); });
    return found;
  }
  std::optional<Account> byEmail(const std::string& app, const std::string& email) {
    return findBy(app, "email", email);
  }
  std::optional<Account> byFacebookId(const std::string& app, const std::string& id) {
    return findBy(app, "facebook_id", id);
  }
  std::optional<Account> byTwitterId(const std::string& app, const std::string& id) {
    return findBy(app, "twitter_id", id);
  }

  std::vector<Account> all(const std::string& app) {
    std::vector<Account> out;
    store_.exec(std::string("SELECT ") + kColumns + " FROM accounts WHERE app = ? ORDER BY rowid",
                {app}, [&](const Row& row) { out.push_back(accountFrom(row)); });
    return out;
  }

  // Whether another account already holds the address or one of the identities.
  bool taken(const std::string& app, const Account& a) {
    return (a.email && byEmail(app, *a.email)) ||
           (a.facebookId && byFacebookId(app, *a.facebookId)) ||
           (a.twitterId && byTwitterId(app, *a.twitterId));
  }

  // Inserts a new account with a fresh id; false when the address or an identity is taken.
  // `folded`: the address must also differ from every other after folding (--strict).
  bool create(const std::string& app, Account& a, bool folded = false) {
    bool created = false;
    store_.transaction([&] {
      if (taken(app, a) || (folded && a.email && foldedTaken(app, *a.email))) return;
      a.id = "user-" + randomHex(8);
      Text foldedEmail;
      if (a.email) foldedEmail = foldedForComparison(*a.email).value_or(*a.email);
      store_.exec(
          "INSERT INTO accounts (app, id, email, nickname, name, surname, facebook_id, twitter_id,"
          " password_hash, active, created_ms, email_folded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
          " ?, ?)",
          {app, a.id, sqlText(a.email), a.nickname, sqlText(a.name), sqlText(a.surname),
           sqlText(a.facebookId), sqlText(a.twitterId), sqlText(a.passwordHash),
           std::int64_t{a.active ? 1 : 0}, nowMs(), sqlText(foldedEmail)});
      created = true;
    });
    return created;
  }

  void save(const std::string& app, const Account& a) {
    store_.exec(
        "UPDATE accounts SET nickname = ?, name = ?, surname = ?, password_hash = ?, active = ?"
        " WHERE app = ? AND id = ?",
        {a.nickname, sqlText(a.name), sqlText(a.surname), sqlText(a.passwordHash),
         std::int64_t{a.active ? 1 : 0}, app, a.id});
  }

 private:
  Store& store_;
};

// ---- reply forms ---------------------------------------------------------------------------

class AccountRoutes {
 public:
  explicit AccountRoutes(Emulator& emulator)
      : emulator_(emulator),
        accounts_(emulator.store()),
        placeholder_(emulator.options().placeholderEmail),
        strict_(emulator.options().strict) {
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
    Json record = {{MC_PALVORA_USER_SECURITY_TOKEN, emulator_.issueUserToken(app, a.id)},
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

  Emulator& emulator_;
  Accounts accounts_;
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
  accounts_.store().transaction([&] {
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
        emulator_.sessions().revokeOthers(caller.app, a->id, *caller.token);
      } else {
        emulator_.sessions().revokeUser(caller.app, a->id);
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
    // Throttled per address, known or not; checked before any digest is computed.
    const std::string key = throttleKey(caller.app, *email);
    if (std::int64_t wait = throttle_.waitMs(key)) {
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
      throttle_.failed(key);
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
    accounts_.store().transaction([&] {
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
      if (!activate) emulator_.sessions().revokeUser(caller.app, a->id);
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

void registerAccountRoutes(Emulator& emulator) {
  // Every handler holds the module, so it lives exactly as long as the server's routes.
  auto routes = std::make_shared<AccountRoutes>(emulator);
  auto route = [&emulator, routes](const char* url, auto member) {
    emulator.post(
        endpointPath(url),
        [routes, member](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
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
