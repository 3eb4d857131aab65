// User security tokens the emulator issued: token -> (application, user id).
// Tokens are random 256-bit values; only their SHA-256 digests are stored.
#pragma once

#include <optional>
#include <string>

#include "emulator/Store.h"

namespace palvora::emulator {

struct Session {
  std::string app;     // the application's site id
  std::string userId;  // the signed-in user
};

class Sessions {
 public:
  explicit Sessions(Store& store);

  // A new security token for `userId` of `app` (sign-in); the caller hands it to the client.
  std::string issueUserToken(const std::string& app, const std::string& userId);
  // The session a token belongs to, or nullopt for a token never issued or revoked.
  std::optional<Session> resolve(const std::string& token);
  // Ends one token (sign-out); false when it was unknown.
  bool revoke(const std::string& token);
  // Ends every token of one user.
  void revokeUser(const std::string& app, const std::string& userId);

 private:
  Store& store_;
};

}  // namespace palvora::emulator
