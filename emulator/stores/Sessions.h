// User security tokens the emulator issued (table `sessions`): token -> (application, user id).
// Tokens are random 256-bit values; only their SHA-256 digests are stored. A token ends
// `ttlSeconds` after it was issued (0: never) by the emulator's clock, when it is revoked, or
// with its account (AccountStore.h holds the accounts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "stores/Store.h"

namespace palvora::emulator {

struct Session {
  std::string app;     // the application's site id
  std::string userId;  // the signed-in user
};

class Sessions {
 public:
  Sessions(Store& store, const Clock& clock, std::int64_t ttlSeconds = 0);

  // A new security token for `userId` of `app` (sign-in); the caller hands it to the client.
  std::string issueUserToken(const std::string& app, const std::string& userId);
  // The session a token belongs to, or nullopt for a token never issued, revoked or expired.
  std::optional<Session> resolve(const std::string& token);
  // Ends one token (sign-out); false when it was unknown.
  bool revoke(const std::string& token);
  // Ends every token of one user.
  void revokeUser(const std::string& app, const std::string& userId);
  // Ends every token of one user except `kept` (the one that made the change).
  void revokeOthers(const std::string& app, const std::string& userId, const std::string& kept);

 private:
  Store& store_;
  const Clock& clock_;
  std::int64_t ttlMs_;
};

}  // namespace palvora::emulator
