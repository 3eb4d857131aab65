// What the sources of palvora::Client share: the call an operation runs with, and the
// conversions between the classic objects and the idiomatic values.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/Engine.h"
#include "palvora/Client.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraUser.h"

namespace palvora::detail {

// The error of an operation on an empty session.
PalvoraError noClientError();

// A session's token, shared by the copies of the session. Signing out sets `signedOut` once;
// calls made after that refuse every request (callOf), while a request already built goes on.
struct SessionCredential {
  explicit SessionCredential(std::string token) : token(std::move(token)) {}
  const std::string token;
  std::atomic<bool> signedOut{false};
};

// The error of every request of a signed-out session.
PalvoraError signedOutError();

// The call of one operation: the client's engine, the session's token (null for a client: the
// engine's current token), and an asynchronous form's cancellation and progress. The call of a
// signed-out session is refused: its requests fail with signedOutError() and send nothing.
Call callOf(const std::shared_ptr<Engine>& engine,
            const std::shared_ptr<SessionCredential>& credential,
            const support::CallControl* control);

// The stored object a content object describes; its values are taken out of it (the object is
// spent), without the object-name member the library writes into them.
Stored<nlohmann::json> documentOf(PalvoraContent& content);

// Writes `query` into a query object fresh from its default constructor (what Query::toService
// makes, without a shared pointer).
void writeQuery(const Query& query, PalvoraService& into);

// The user an account object describes.
User userOf(const PalvoraUser& user);
// An account object holding the fields of `account`.
std::shared_ptr<PalvoraUser> accountObjectOf(const Account& account);

}  // namespace palvora::detail
