// palvora::Client's user operations and palvora::Session: registration, sign-in (which makes a
// session carrying the issued token), activation, user search, account changes and sign-out,
// each run by the one implementation of the operation (core/Operations.h, and the stored user's
// sign-out of core/Engine.h) with the client's engine.
#include <memory>
#include <utility>

#include "core/ClientCalls.h"
#include "core/Operations.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/Session.h"
#include "user/SocialSignIn.h"

namespace palvora {

namespace detail {

// The source object is only read, so it can still give its token afterwards. The token is not
// among the copied fields; a session receives it separately.
User userOf(const PalvoraUser& user) {
  User out;
  out.email = user.email();
  out.nickname = user.nickname();
  out.name = user.name();
  out.surname = user.surname();
  out.facebookId = user.facebookId();
  out.twitterUserName = user.twitterUserName();
  out.isNewUser = user.isNewUser();
  out.isGeneratedMail = user.isGeneratedMail();
  return out;
}

// Fields are handed over as they stand, including absent ones, which is how updateAccount can tell
// that no email was given. No token is set here; an update adds its own.
std::shared_ptr<PalvoraUser> accountObjectOf(const Account& account) {
  auto user = PalvoraUser::init();
  user->setEmail(account.email);
  user->setPassword(account.password);
  user->setNickname(account.nickname);
  user->setName(account.name);
  user->setSurname(account.surname);
  user->setFacebookId(account.facebookId);
  user->setTwitterUserName(account.twitterUserName);
  return user;
}

}  // namespace detail

namespace {

using detail::Operations;
using Error = std::optional<PalvoraError>;

// A session for the user a sign-in returned; a sign-in that gave no token is refused.
Result<Session> sessionFor(const std::shared_ptr<PalvoraUser>& user, Error& error,
                           const std::function<Session(std::string, User)>& make) {
  // The sign-in's own error comes first, so the token message below appears only when the sign-in
  // claimed success.
  if (error) return *error;
  if (!user || !user->securityToken()) {
    return PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(
        std::string("the sign-in gave no security token"));
  }
  // `make` is reached only with a user and a token, so it needs no checks. It is a parameter
  // because the session constructor is called from the client's own methods, each with the client
  // it must belong to.
  return make(*user->securityToken(), detail::userOf(*user));
}

}  // namespace

Result<Session> Client::sessionOf(const std::string& email, const std::string& password,
                                  const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  Error error;
  std::shared_ptr<PalvoraUser> user = Operations::loginWithEmail(
      detail::callOf(engine_, credential_, control), email, password, &error);
  // Capturing `this` is enough here because sessionFor calls the function before it returns. The
  // new session shares this client's engine but gets a credential of its own.
  return sessionFor(user, error, [this](std::string token, User u) {
    return Session(*this, std::move(token), std::move(u));
  });
}

Result<Session> Client::signIn(const std::string& email, const std::string& password) const {
  return sessionOf(email, password, nullptr);
}

Future<Session> Client::signInAsync(const std::string& email, const std::string& password) const {
  return launch<Session>([email, password](const Client& c, const support::CallControl& control) {
    return c.sessionOf(email, password, &control);
  });
}

Result<Session> Client::signInWithFacebook(const std::string& facebookId) const {
  if (!engine_) return detail::noClientError();
  Error error;
  std::shared_ptr<PalvoraUser> user = Operations::loginWithFacebookId(
      detail::callOf(engine_, credential_, nullptr), facebookId, &error);
  return sessionFor(user, error, [this](std::string token, User u) {
    return Session(*this, std::move(token), std::move(u));
  });
}

Result<Session> Client::signInBySocial(const Account& a) const {
  if (!engine_) return detail::noClientError();
  Error error;
  // The arguments are passed by position, in an order other than the one accountObjectOf uses, so
  // two text fields swapped here would go unnoticed by the compiler.
  std::shared_ptr<PalvoraUser> user = Operations::loginBySocial(
      detail::callOf(engine_, credential_, nullptr), a.facebookId, a.twitterUserName, a.nickname,
      a.email, a.password, a.name, a.surname, &error);
  return sessionFor(user, error, [this](std::string token, User u) {
    return Session(*this, std::move(token), std::move(u));
  });
}

// The kits' flows end in a session of this client carrying the token the sign-in gave, kept by
// the future as its outcome (unless a cancel came first; the flow's service sign-in carries the
// future's cancellation).
Future<Session> Client::signInWithFacebookKit(
    const std::optional<std::vector<std::string>>& permissions,
    const std::optional<std::string>& appId) const {
  auto state = std::make_shared<support::FutureState<Session>>(executor());
  if (!engine_) {
    // The future is returned already completed, so the caller sees the failure in the same way as
    // one from the flow.
    state->complete(detail::noClientError());
    return Future<Session>(state);
  }
  // callOf copies what it needs out of the control, so this local may end when the function
  // returns although the sign-in goes on.
  const support::CallControl control = state->control();
  // The flow answers later, perhaps after this client is gone, so the callback holds a copy, which
  // keeps the engine alive. The inner lambda may refer to that copy because it runs within the
  // callback.
  Client self = *this;
  detail::logInWithFacebookKit(
      detail::callOf(engine_, credential_, &control), appId, permissions,
      [state, self](std::shared_ptr<PalvoraUser> user, std::optional<PalvoraError> error) {
        state->complete(sessionFor(user, error, [&self](std::string token, User u) {
          return Session(self, std::move(token), std::move(u));
        }));
      });
  return Future<Session>(state);
}

Future<Session> Client::signInWithTwitter(
    std::shared_ptr<platform::ViewController> presenter) const {
  auto state = std::make_shared<support::FutureState<Session>>(executor());
  if (!engine_) {
    state->complete(detail::noClientError());
    return Future<Session>(state);
  }
  // As in the Facebook flow, the call takes its cancellation from the future's state, so
  // cancelling the future reaches the flow's service sign-in.
  const support::CallControl control = state->control();
  std::shared_ptr<PalvoraTwitterUtils> flow =
      detail::twitterFlowFor(detail::callOf(engine_, credential_, &control));
  // The flow is the OAuth engine's delegate, held weakly by it: its own callback keeps it until
  // it delivers, and lets it go afterwards on a worker thread, never inside its own call.
  auto keep = std::make_shared<std::shared_ptr<PalvoraTwitterUtils>>(flow);
  // The callback keeps three things alive: the state to complete, the client the session will
  // belong to, and the holder of the flow.
  Client self = *this;
  flow->logInInBackgroundWithViewController(
      std::move(presenter),
      [state, self, keep](std::shared_ptr<PalvoraUser> user, std::optional<PalvoraError> error) {
        state->complete(sessionFor(user, error, [&self](std::string token, User u) {
          return Session(self, std::move(token), std::move(u));
        }));
        // Emptying the shared holder ends the callback's hold on the flow, which would otherwise
        // keep itself alive through its own callback. If the callback ran again, it would find
        // null here and submit nothing.
        std::shared_ptr<PalvoraTwitterUtils> done = std::move(*keep);
        if (done) platform::workerPool()->submit([done]() mutable { done.reset(); });
      });
  return Future<Session>(state);
}

Result<User> Client::registerOf(const Account& account, const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  std::shared_ptr<PalvoraUser> user = detail::accountObjectOf(account);
  Error error;
  if (!Operations::registerUser(*user, detail::callOf(engine_, credential_, control), &error)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  // The user is read back from the object the operation worked on, so fields it set, such as
  // isNewUser, are included. The password stays behind, since User receives none.
  return detail::userOf(*user);
}

Result<User> Client::registerUser(const Account& account) const {
  return registerOf(account, nullptr);
}

Future<User> Client::registerUserAsync(const Account& account) const {
  return launch<User>([account](const Client& c, const support::CallControl& control) {
    return c.registerOf(account, &control);
  });
}

Result<void> Client::activateUser(const std::string& email) const {
  if (!engine_) return detail::noClientError();
  Error error;
  // Activation and deactivation share one operation and differ only in the constant passed.
  if (!Operations::activateUser(detail::callOf(engine_, credential_, nullptr),
                                MC_REST_ACTIVATE_USER, email, &error)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  return Result<void>();
}

Result<void> Client::deactivateUser(const std::string& email) const {
  if (!engine_) return detail::noClientError();
  Error error;
  if (!Operations::activateUser(detail::callOf(engine_, credential_, nullptr),
                                MC_REST_DEACTIVATE_USER, email, &error)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  return Result<void>();
}

Result<std::vector<User>> Client::usersOf(const Query& query,
                                          const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  std::shared_ptr<PalvoraService> service = query.toService();
  Error error;
  std::optional<PalvoraService::UserList> users =
      Operations::searchUser(*service, detail::callOf(engine_, credential_, control), &error);
  // An error wins over a list, and a missing list is a failure, but an empty one gives an empty
  // vector: a search that matches nobody succeeds.
  if (error) return *error;
  if (!users) return PalvoraError::createINVALID_REQUESTError();
  std::vector<User> out;
  out.reserve(users->size());
  for (const std::shared_ptr<PalvoraUser>& user : *users) out.push_back(detail::userOf(*user));
  return out;
}

Result<std::vector<User>> Client::searchUsers(const Query& query) const {
  return usersOf(query, nullptr);
}

Future<std::vector<User>> Client::searchUsersAsync(const Query& query) const {
  return launch<std::vector<User>>([query](const Client& c, const support::CallControl& control) {
    return c.usersOf(query, &control);
  });
}

// --- Session ----------------------------------------------------------------------------------

Session::Session() = default;

// The base is initialised before the members, so the credential has its copy of the token before
// token_ takes the original. Moving the token in the first line would leave token_ empty, and
// signOut would then no longer recognise its stored user.
Session::Session(const Client& client, std::string token, User user)
    : Client(client.engine_, std::make_shared<detail::SessionCredential>(token)),
      token_(std::move(token)),
      user_(std::move(user)) {}

// The client shares the session's engine but not its credential, so signing this session out does
// not refuse the client's requests.
Client Session::client() const { return Client(engine_, nullptr); }

// A default-made session has no credential and is never signed in. Copies of a session share the
// flag, so signing one out shows in them all.
bool Session::signedIn() const { return credential_ && !credential_->signedOut.load(); }

Result<void> Session::signOut() const {
  if (!engine_ || !credential_) return detail::noClientError();
  // exchange returns the former value, so of several calls, even at the same moment, one gets
  // false and goes on; the others return success without touching the store. The flag is set
  // before the store is read, so new calls are refused even if the store cannot be read.
  if (credential_->signedOut.exchange(true)) return Result<void>();
  // The client's stored signed-in user is the latest sign-in of any of its sessions (or of the
  // classic API, for the default client): it is this session's only while it holds its token.
  std::optional<std::string> stored;
  try {
    stored = engine_->credentials()->read(detail::kSecurityTokenItem);
  } catch (...) {
    // An unreadable store holds nothing of this session that a sign-out could remove.
  }
  // If session A holds "t1" and a later sign-in stored "t2", signing out A leaves "t2" in place.
  // With nothing stored, or after a failed read, there is nothing to compare and the sign-out
  // still succeeds.
  if (stored && *stored == token_) detail::signOutStoredUser(*engine_);
  return Result<void>();
}

Future<void> Session::signOutAsync() const {
  // The copy keeps the engine alive and shares the credential, so the sign-out done by the task
  // also takes effect in this session.
  Session self = *this;
  return Future<void>(support::runAsync<void>(
      executor(),
      [self = std::move(self)](const support::CallControl&) { return self.signOut(); }));
}

Result<void> Session::updateAccount(const Account& changes) const {
  if (!engine_) return detail::noClientError();
  std::shared_ptr<PalvoraUser> user = detail::accountObjectOf(changes);
  // Changes without an email are sent with the one this session signed in with: changing only the
  // nickname still names the account.
  if (!user->email()) user->setEmail(user_.email);
  user->setSecurityToken(token_);
  Error error;
  // The token set above travels in the account object, while callOf supplies the session's
  // credential and refuses the call after a sign-out. user_ is not changed by a successful update;
  // it stays as the sign-in gave it.
  if (!Operations::updateUser(*user, detail::callOf(engine_, credential_, nullptr), &error)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  return Result<void>();
}

Future<void> Session::updateAccountAsync(const Account& changes) const {
  Session self = *this;
  // The changes are copied along with the session, so both outlive the caller's objects until the
  // task has run.
  return Future<void>(support::runAsync<void>(
      executor(), [self = std::move(self), changes](const support::CallControl&) {
        return self.updateAccount(changes);
      }));
}

}  // namespace palvora
