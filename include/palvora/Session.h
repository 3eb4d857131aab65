/// @file
/// palvora::Session: what a sign-in returns. A session is its client's operations carrying the
/// signed-in user's token: what it creates that user owns, and its searches see what that user
/// may see. Two users signed in at once are two sessions; nothing switches a token for the
/// whole process.
///
/// Threads: as a client: a small handle, copies share the client's engine, every operation may
/// run on any thread at the same time as any other.
#pragma once

#include <optional>
#include <string>

#include "palvora/Client.h"
#include "palvora/PalvoraExport.h"
#include "palvora/Result.h"

PALVORA_API_BEGIN

namespace palvora {

/// A signed-in user's view of a client: every operation of Client, carrying the user's token.
///
/// \code
/// palvora::Result<palvora::Session> ann = client.signIn("ann@example.org", "secret");
/// palvora::Result<palvora::Session> bo = client.signIn("bo@example.org", "other secret");
/// if (ann.ok() && bo.ok()) {
///   ann.value().create("Note", nlohmann::json{{"text", "Ann's"}});   // owned by Ann
///   bo.value().create("Note", nlohmann::json{{"text", "Bo's"}});     // owned by Bo, at once
///   auto annsNotes = ann.value().search(palvora::Query("Note"));
/// }
/// \endcode
class Session : public Client {
 public:
  /// An empty session (no client): every operation fails with INVALID_REQUEST.
  Session();

  /// The signed-in user.
  const User& user() const { return user_; }
  /// The security token the service issued at sign-in (carried by every request of the session
  /// until it is signed out).
  const std::string& securityToken() const { return token_; }
  /// The client the session belongs to, without the user's token.
  Client client() const;
  /// False once the session (or any copy of it) was signed out, and for an empty session.
  bool signedIn() const;

  /// Signs the user out, as PalvoraUser::logout does for the classic API, on this session's
  /// client: when this session is the client's stored signed-in user, its token, record and
  /// Twitter authorisation data are removed (and the Facebook kit's session closed). The
  /// service is not contacted. From then on every operation of the session and of its copies
  /// fails with INVALID_REQUEST before anything is sent (photo downloads, which carry no token,
  /// go on); other sessions are untouched. Signing out again succeeds and does nothing.
  Result<void> signOut() const;
  /// The asynchronous form of signOut().
  Future<void> signOutAsync() const;

  /// Changes the user's profile (when `changes` has a nickname) and then the account (when it
  /// has a password), as the signed-in user.
  Result<void> updateAccount(const Account& changes) const;
  /// The asynchronous form of updateAccount().
  Future<void> updateAccountAsync(const Account& changes) const;

 private:
  friend class Client;
  Session(const Client& client, std::string token, User user);

  std::string token_;
  User user_;
};

}  // namespace palvora

PALVORA_API_END
