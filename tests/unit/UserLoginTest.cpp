// Sign-in by RPC and REST, the stored security token and current user, and logout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "support/TestEnvironment.h"
#include "user/LogoutHooks.h"

namespace {

using Text = PalvoraUser::Text;
namespace platform = palvora::platform;

// Feeds scripted replies to the sign-in calls and follows their effect on three separate pieces of
// state: the token in the credential store, the stored current-user record and the request token
// held by the client. A successful sign-in writes the first two, and a failed one must leave both
// as they were. The request token takes on the stored token only when the client is told to adopt
// it. Logout empties the stores and then runs a hook, which is process-wide and so has to be
// removed after each test.
const std::string kQuery = "?st=test-api-key&sdk=ios&sdkVersion=v.1.1.0";

// One flag is a number and the other a boolean, so both forms are converted. "st" is the value
// that ends up as the stored token, and there is no password member.
const char* kRecord =
    R"({"st":"tok-1","email":"a@x.io","facebookId":"fb1","twitterId":"tw1","nickname":"ann",)"
    R"("name":"Ann","surname":"Lee","newUser":1,"generatedMail":false})";

// RPC replies carry the record under "data". The text is pasted in unescaped, so it has to be
// valid JSON itself.
std::string rpcReply(const std::string& record) { return R"({"data":)" + record + "}"; }
// REST replies carry the same record under "entry" instead.
std::string restReply(const std::string& record) { return R"({"entry":)" + record + "}"; }

// Reads the store directly rather than through PalvoraUser, so the check does not depend on the
// code under test. The result is empty when no token is stored.
std::optional<std::string> storedToken() {
  return platform::credentials()->read("currentUserToken");
}

class UserLoginTest : public palvora::testing::UnitTest {
 protected:
  // The hooks installed below capture local variables by reference. One left in place would let a
  // later logout write to variables that no longer exist.
  void TearDown() override {
    palvora::detail::setLogoutHook(nullptr);
    UnitTest::TearDown();
  }

  // Signs in an earlier user whose state failed sign-ins must leave alone.
  void signInEarlierUser() {
    transport->replyJson(
        rpcReply(R"({"st":"earlier-token","email":"e@x.io","nickname":"earlier"})"));
    // Only the helper ends if this fails; the calling test goes on and then reports the missing
    // user in its own checks.
    ASSERT_TRUE(PalvoraUser::loginWithEmail("e@x.io", "pw"));
    // Drops the sign-in request so that the caller starts with an empty record.
    transport->clear();
  }
  // Checks the token and the record separately, since a failed sign-in could damage one and not
  // the other. The assertion on the pointer guards the dereferences after it.
  void expectEarlierUserKept() {
    EXPECT_EQ(storedToken(), "earlier-token");
    auto current = PalvoraUser::getCurrentUser();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->email(), "e@x.io");
    EXPECT_EQ(current->nickname(), "earlier");
  }
};

// No reply is scripted and the results are ignored, because only the outgoing text matters. The
// password holds both kinds of quote: inside the JSON parameters the double quote is escaped,
// while the single quote stays as it is despite the single-quoted envelope around it.
TEST_F(UserLoginTest, RpcSignInsSendTheirBodies) {
  PalvoraUser::loginWithEmail("a@x.io", "p'w\"d", nullptr);
  PalvoraUser::loginWithFacebookId("12345", nullptr);
  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, UC_REST_RPC + kQuery);
  }
  EXPECT_EQ(requests[0].body,
            R"({'method':'site.login','params':{"email":"a@x.io","password":"p'w\"d"}})");
  EXPECT_EQ(requests[1].body, R"({'method':'site.facebookLogin','params':{"facebookId":"12345"}})");
}

// The Facebook id decides the endpoint: if it is present the request goes there even when a
// Twitter id is given too, and both ids are sent. Only a Twitter id on its own selects the Twitter
// endpoint. Parameters are again in alphabetical order and absent ones are left out.
TEST_F(UserLoginTest, SocialSignInsSendThePresentParametersToTheRightEndpoint) {
  struct Case {
    const char* name;
    // Wrapping each call hides the different argument lists and drops the returned user, which
    // this test does not look at.
    std::function<void()> call;
    std::string url;
  };
  const std::string facebook = UC_REST_FACEBOOK_LOGIN + kQuery;
  const std::string twitter = UC_REST_TWITTER_LOGIN + kQuery;
  const Case cases[] = {
      {"facebook id",
       [] { PalvoraUser::loginBySocialWithFacebookId("fb", {}, "nick", {}, {}, {}, {}); },
       facebook + "&facebookId=fb&nickname=nick"},
      {"twitter name",
       [] { PalvoraUser::loginBySocialWithFacebookId({}, "tw", "tw", {}, {}, "N", "S"); },
       twitter + "&name=N&nickname=tw&surname=S&twitterId=tw"},
      {"both ids go to the facebook endpoint",
       [] { PalvoraUser::loginBySocialWithFacebookId("fb", "tw", "nick", "a@x.io", "pw", {}, {}); },
       facebook + "&email=a%40x.io&facebookId=fb&nickname=nick&password=pw&twitterId=tw"},
      {"loginByFacebook",
       [] { PalvoraUser::loginByFacebook("fb", "nick", "a@x.io", {}, "N", "S"); },
       facebook + "&email=a%40x.io&facebookId=fb&name=N&nickname=nick&surname=S"},
      {"loginByFacebook without an id",
       [] { PalvoraUser::loginByFacebook({}, "nick", {}, {}, {}, {}); },
       facebook + "&nickname=nick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    c.call();
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().method, "POST");
    EXPECT_EQ(transport->last().url, c.url);
    EXPECT_FALSE(transport->last().body);
  }
}

// The general social sign-in needs a nickname and at least one of the two ids; with neither id the
// error names facebookId. The Facebook variant insists only on the nickname, as the previous test
// shows by sending a request without an id.
TEST_F(UserLoginTest, SocialSignInWithoutItsRequiredFieldsSendsNothing) {
  std::optional<PalvoraError> error;
  EXPECT_FALSE(PalvoraUser::loginBySocialWithFacebookId("fb", {}, {}, {}, {}, {}, {}, &error));
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("nickname"));
  EXPECT_FALSE(PalvoraUser::loginBySocialWithFacebookId({}, {}, "nick", {}, {}, {}, {}, &error));
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("facebookId"));
  EXPECT_FALSE(PalvoraUser::loginByFacebook("fb", {}, {}, {}, {}, {}, &error));
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("nickname"));
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(UserLoginTest, SuccessfulSignInStoresTokenAndRecordAndReturnsTheUser) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<PalvoraUser>(std::optional<PalvoraError>*)> call;
    std::string reply;
    // True for the REST sign-ins, which return the request token to the API key; the RPC sign-ins
    // leave it as it was.
    bool finishes;
  };
  const Case cases[] = {
      {"e-mail", [](auto* e) { return PalvoraUser::loginWithEmail("a@x.io", "pw", e); },
       rpcReply(kRecord), false},
      {"facebook id", [](auto* e) { return PalvoraUser::loginWithFacebookId("fb1", e); },
       rpcReply(kRecord), false},
      {"social",
       [](auto* e) {
         return PalvoraUser::loginBySocialWithFacebookId({}, "tw1", "ann", {}, {}, {}, {}, e);
       },
       restReply(kRecord), true},
      {"facebook",
       [](auto* e) { return PalvoraUser::loginByFacebook("fb1", "ann", {}, {}, {}, {}, e); },
       restReply(kRecord), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a user token in force for requests and then removes it from the store. Each case
    // therefore begins with nothing stored but with a request token that differs from both the API
    // key and the new "tok-1".
    platform::credentials()->put("currentUserToken", "user-token");
    PalvoraClient::setLoggedUserSecurityToken();
    platform::credentials()->remove("currentUserToken");
    transport->replyJson(c.reply);
    // Filled beforehand so that a successful sign-in has to clear it.
    std::optional<PalvoraError> error = PalvoraError::createIOError();
    auto user = c.call(&error);
    ASSERT_TRUE(user);
    EXPECT_FALSE(error);
    EXPECT_EQ(user->email(), "a@x.io");
    EXPECT_EQ(user->facebookId(), "fb1");
    EXPECT_EQ(user->twitterUserName(), "tw1");
    EXPECT_EQ(user->nickname(), "ann");
    EXPECT_EQ(user->name(), "Ann");
    EXPECT_EQ(user->surname(), "Lee");
    EXPECT_TRUE(user->isNewUser());
    EXPECT_FALSE(user->isGeneratedMail());
    // The e-mail case passes a password, yet the returned user is built from the record alone and
    // does not carry it.
    EXPECT_FALSE(user->password());
    EXPECT_EQ(storedToken(), "tok-1");
    // Signing in stores the token; only the REST sign-ins return the request token to the key.
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), c.finishes ? kApiKey : "user-token");

    auto current = PalvoraUser::getCurrentUser();
    ASSERT_TRUE(current);
    // The current user is rebuilt from storage as a separate object. Only e-mail, nickname, name
    // and surname come back, so the ids are absent and the new-user flag is false although the
    // returned user had them.
    EXPECT_NE(current, user);
    EXPECT_EQ(current->email(), "a@x.io");
    EXPECT_EQ(current->nickname(), "ann");
    EXPECT_EQ(current->name(), "Ann");
    EXPECT_EQ(current->surname(), "Lee");
    EXPECT_FALSE(current->password());
    EXPECT_FALSE(current->facebookId());
    EXPECT_FALSE(current->twitterUserName());
    EXPECT_FALSE(current->isNewUser());
    PalvoraClient::finish();
  }
}

// An error with a message wins even when usable data comes with it, and its text goes into the
// reported error. An empty error object is no refusal, so that case fails for its missing data
// instead. A null or empty "st" is treated like a missing one.
TEST_F(UserLoginTest, FailedRpcSignInStoresNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    PalvoraError expected;
  };
  const Case cases[] = {
      {"refused", R"({"error":{"message":"Wrong password"},"data":{"st":"x"}})",
       PalvoraError::createNOT_REGISTERED_EMAILErrorWithString("Wrong password")},
      {"no reply", std::nullopt, PalvoraError::createIOError()},
      {"no data", R"({"result":"ok"})", PalvoraError::createINVALID_REQUESTError()},
      {"empty error and no data", R"({"error":{}})", PalvoraError::createINVALID_REQUESTError()},
      {"record without st", rpcReply(R"({"email":"x@x.io"})"),
       PalvoraError::createINVALID_REQUESTError()},
      {"null st", rpcReply(R"({"st":null})"), PalvoraError::createINVALID_REQUESTError()},
      {"empty st", rpcReply(R"({"st":""})"), PalvoraError::createINVALID_REQUESTError()},
      {"data not an object", R"({"data":"tok"})", PalvoraError::createINVALID_REQUESTError()},
      {"not JSON", "Internal error", PalvoraError::createINVALID_REQUESTError()},
  };
  // One earlier sign-in serves all the cases, because none of them may change what it stored.
  signInEarlierUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->reply(c.reply);
    std::optional<PalvoraError> error;
    EXPECT_FALSE(PalvoraUser::loginWithEmail("a@x.io", "bad", &error));
    EXPECT_EQ(error, c.expected);
    expectEarlierUserKept();
  }
}

// The same bad reply is reported differently from RPC: text that is not JSON means an already
// registered address here but an invalid request there. An error message without an entry does not
// change the kind of error either.
TEST_F(UserLoginTest, FailedRestSignInStoresNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    PalvoraError expected;
  };
  const Case cases[] = {
      {"empty object", "{}", PalvoraError::createALREADY_REGISTERED_EMAILError()},
      {"not JSON", "oops", PalvoraError::createALREADY_REGISTERED_EMAILError()},
      {"no reply", std::nullopt, PalvoraError::createIOError()},
      {"no entry", R"({"error":{"message":"deactivated"}})",
       PalvoraError::createINVALID_REQUESTError()},
      {"entry without st", restReply(R"({"nickname":"n"})"),
       PalvoraError::createINVALID_REQUESTError()},
  };
  signInEarlierUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->reply(c.reply);
    std::optional<PalvoraError> error;
    EXPECT_FALSE(PalvoraUser::loginByFacebook("fb", "nick", {}, {}, {}, {}, &error));
    EXPECT_EQ(error, c.expected);
    expectEarlierUserKept();
  }
}

// Calls the conversion directly, without a request. Numbers become text, so 4711 is stored as the
// token "4711", and the number 3 turns a flag on. Missing texts all become "(null)", whereas the
// person-entry mapping does this for facebookId only.
TEST_F(UserLoginTest, CurrentUserRecordConvertsEveryMemberToText) {
  auto user = PalvoraUser::setCurrentUserWithDictionary(
      nlohmann::json::parse(R"({"st":4711,"email":"a@x.io","facebookId":987,"generatedMail":3})"));
  EXPECT_EQ(storedToken(), "4711");
  EXPECT_EQ(user->email(), "a@x.io");
  EXPECT_EQ(user->facebookId(), "987");
  EXPECT_EQ(user->twitterUserName(), "(null)");
  EXPECT_EQ(user->nickname(), "(null)");
  EXPECT_EQ(user->name(), "(null)");
  EXPECT_EQ(user->surname(), "(null)");
  EXPECT_FALSE(user->isNewUser());
  EXPECT_TRUE(user->isGeneratedMail());
  EXPECT_FALSE(user->password());
}

TEST_F(UserLoginTest, LogoutClearsEveryStoredItemAndRunsTheHookLast) {
  transport->replyJson(rpcReply(kRecord));
  ASSERT_TRUE(PalvoraUser::loginWithEmail("a@x.io", "pw"));
  platform::credentials()->put("authData", "oauth-data");
  platform::preferences()->set("twitterUserName", "tw1");
  // Makes "tok-1" the request token, so that the check after logout can tell an untouched token
  // from a reset one.
  PalvoraClient::setLoggedUserSecurityToken();

  bool hookSawClearedStores = false;
  int hookRuns = 0;
  // The stores are read while the hook is running. Checks made after logout returns could not show
  // that the clearing came first.
  palvora::detail::setLogoutHook([&] {
    ++hookRuns;
    hookSawClearedStores = !storedToken() && !PalvoraUser::getCurrentUser() &&
                           !platform::credentials()->read("authData");
  });
  PalvoraUser::logout();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(hookSawClearedStores);
  EXPECT_FALSE(PalvoraUser::getCurrentUser());
  EXPECT_FALSE(storedToken());
  EXPECT_FALSE(platform::credentials()->read("authData"));
  // This preference is not among the items that logout clears.
  EXPECT_EQ(platform::preferences()->get("twitterUserName"), nlohmann::json("tw1"));
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "tok-1");  // logout leaves the token alone
  // The one request counted is the sign-in itself.
  EXPECT_EQ(transport->count(), 1u);                          // and does not contact the service

  // Signed out already: completes, and the hook still runs.
  PalvoraUser::logout();
  EXPECT_EQ(hookRuns, 2);
}

// A credential store whose removals of one item fail loudly.
class ThrowingCredentials : public platform::SecureCredentialStore {
 public:
  // Shares ownership of the wrapped store, which keeps it alive once this object has taken its
  // place.
  explicit ThrowingCredentials(std::shared_ptr<platform::SecureCredentialStore> inner)
      : inner_(std::move(inner)) {}
  // Writing and reading pass straight through, so items stored before the swap stay visible.
  bool put(const std::string& n, const std::string& v) override { return inner_->put(n, v); }
  std::optional<std::string> read(const std::string& n) override { return inner_->read(n); }
  bool remove(const std::string& n) override {
    // Only the token's removal throws; removing any other item still reaches the wrapped store.
    if (n == "currentUserToken") throw std::runtime_error("keyring locked");
    return inner_->remove(n);
  }

 private:
  std::shared_ptr<platform::SecureCredentialStore> inner_;
};

TEST_F(UserLoginTest, LogoutClearsTheOtherItemsWhenOneStepFails) {
  transport->replyJson(rpcReply(kRecord));
  ASSERT_TRUE(PalvoraUser::loginWithEmail("a@x.io", "pw"));
  platform::credentials()->put("authData", "oauth-data");
  // The argument is evaluated before the swap, so the wrapper holds the previous store and not
  // itself.
  platform::setCredentials(std::make_shared<ThrowingCredentials>(platform::credentials()));
  bool hookRan = false;
  palvora::detail::setLogoutHook([&] {
    // Recorded before the throw, otherwise the test could not tell a hook that failed from one
    // that never ran.
    hookRan = true;
    throw std::runtime_error("kit failure");
  });
  // Two steps throw during this call, the token removal and the hook. Neither exception may get
  // out, since one that did would end the test here.
  PalvoraUser::logout();
  EXPECT_TRUE(hookRan);
  // The record and the authorisation data must be gone whatever their place relative to the
  // failing step. The token is left out of these checks because its removal is the step made to
  // throw.
  EXPECT_FALSE(PalvoraUser::getCurrentUser());
  EXPECT_FALSE(platform::credentials()->read("authData"));
}

}  // namespace
