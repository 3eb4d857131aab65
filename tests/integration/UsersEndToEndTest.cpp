// Accounts and sign-in end to end: the library's user operations against the emulator, the
// stored session across a restart of the application, owner-switched content and user search.
#include <functional>
#include <string>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Text = PalvoraUser::Text;

// One kind of error covers a bad password, a deactivated account and an unknown Facebook id, so
// the tests pass the message they expect.
PalvoraError notRegistered(const std::string& message) {
  return PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(message);
}

// Two tokens must be kept apart here. Signing in stores the user's token under "currentUserToken",
// while the client goes on sending the API key until setLoggedUserSecurityToken() puts the stored
// token in force.
class UsersEndToEndTest : public IntegrationTest {
 protected:
  // Registers an account without signing it in, so no token is stored. A refusal is recorded as a
  // test failure but the user is still returned, and the test carries on.
  std::shared_ptr<PalvoraUser> registered(const std::string& email, const Text& password,
                                          const std::string& nickname) {
    auto user = PalvoraUser::init();
    user->setEmail(email);
    user->setPassword(password);
    user->setNickname(nickname);
    std::optional<PalvoraError> error;
    EXPECT_TRUE(user->registerWithError(&error)) << (error ? error->message() : "");
    return user;
  }

  static std::optional<std::string> storedToken() {
    return platform::credentials()->read("currentUserToken");
  }

  // New store objects over the same files, as when the application starts again.
  void restart() { platform::useStorageUnder(dir->path()); }

  // A people search sent with `token` (or the API key), as raw JSON.
  Json rawPeopleSearch(const std::optional<std::string>& token) {
    // The client is finished before and after the request, so that no token from an earlier step
    // is used here and the one set below does not carry over into later calls.
    PalvoraClient::finish();
    if (token) {
      // The token goes through the credential store because that is where the client picks it up,
      // so put() must come first. As a side effect storedToken() returns this token afterwards,
      // and tests must compare stored tokens before calling this helper.
      platform::credentials()->put("currentUserToken", *token);
      PalvoraClient::setLoggedUserSecurityToken();
    }
    auto body = PalvoraClient::sharedInstance()->sendWithUrl(
        UC_REST_PEOPLE_SEARCH, {{MC_PATH, UC_PEOPLE_PATH}}, UC_HTTP_POST, false);
    PalvoraClient::finish();
    // No body gives a null value and an unreadable one gives a discarded value instead of an
    // exception. contains() is false for both, so callers can read a missing entry list as a
    // refusal.
    return body ? Json::parse(body->begin(), body->end(), nullptr, false) : Json();
  }
};

// Covers three outcomes of registration: a full account, an address already taken, and an account
// with no address at all.
TEST_F(UsersEndToEndTest, RegistrationAndDuplicateAddresses) {
  auto user = PalvoraUser::init();
  user->setEmail("ann@example.test");
  user->setPassword("ann-pw");
  user->setNickname("ann");
  user->setName("Ann");
  user->setSurname("Lee");
  std::optional<PalvoraError> error;
  ASSERT_TRUE(user->registerWithError(&error));
  EXPECT_FALSE(error);
  EXPECT_EQ(user->email(), "ann@example.test");
  EXPECT_EQ(user->nickname(), "ann");
  EXPECT_EQ(user->name(), "Ann");
  EXPECT_EQ(user->surname(), "Lee");
  // The object that registered keeps the password it was given, unlike a user returned by a
  // sign-in, which has none.
  EXPECT_EQ(user->password(), "ann-pw");
  EXPECT_TRUE(user->isNewUser());
  EXPECT_FALSE(user->isGeneratedMail());

  // The same address in other letter case is the same account.
  auto again = PalvoraUser::init();
  again->setEmail("ANN@example.test");
  again->setNickname("other");
  EXPECT_FALSE(again->registerWithError(&error));
  EXPECT_EQ(error, PalvoraError::createALREADY_REGISTERED_EMAILError());
  // The refusal leaves the object's fields alone, so the same object can be registered under the
  // other application below.
  EXPECT_EQ(again->nickname(), "other");

  // Each application has its own accounts.
  PalvoraClient::initWithApiKey(kOtherApiKey);
  EXPECT_TRUE(again->registerWithError(&error));
  // Without switching back, the next account would be created in the other application.
  PalvoraClient::initWithApiKey(kApiKey);

  // Without an address the account shows the placeholder.
  auto noMail = PalvoraUser::init();
  noMail->setNickname("nomail");
  ASSERT_TRUE(noMail->registerWithError(&error));
  EXPECT_EQ(noMail->email(), UC_PLACEHOLDER_EMAIL);
  EXPECT_TRUE(noMail->isGeneratedMail());
}

// Each case works on an account of its own, user1 to user4, so no case sees another's change. The
// outcome is read back by signing in, not from the object that made the change.
TEST_F(UsersEndToEndTest, UpdateChangesNicknameAndPasswordAsAsked) {
  struct Case {
    const char* name;
    // An unset value means the field is to be left as it is.
    Text nickname, password;
    std::string expectedNickname, workingPassword, refusedPassword;
  };
  const Case cases[] = {
      {"nickname only", "renamed", {}, "renamed", "old-pw", "new-pw"},
      {"password only", {}, "new-pw", "orig", "new-pw", "old-pw"},
      {"both", "renamed", "new-pw", "renamed", "new-pw", "old-pw"},
      {"neither", {}, {}, "orig", "old-pw", "new-pw"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "user" + std::to_string(++n) + "@example.test";
    registered(email, "old-pw", "orig");

    // A fresh object carries only the address and the fields under test, so the old password set
    // at registration cannot slip into the update.
    auto change = PalvoraUser::init();
    change->setEmail(email);
    change->setNickname(c.nickname);
    change->setPassword(c.password);
    change->setName("Renamed");
    std::optional<PalvoraError> error;
    // The update succeeds even in the "neither" case, where only a name was set. The sign-in below
    // then finds an empty name, so a change of name alone is not stored.
    ASSERT_TRUE(change->update(&error));
    EXPECT_FALSE(error);
    if (c.nickname) {
      EXPECT_EQ(change->nickname(), c.expectedNickname);
    }

    auto user = PalvoraUser::loginWithEmail(email, c.workingPassword, &error);
    ASSERT_TRUE(user) << (error ? error->message() : "");
    EXPECT_EQ(user->nickname(), c.expectedNickname);
    // The names travel with whichever request was sent.
    EXPECT_EQ(user->name(), c.nickname || c.password ? "Renamed" : "");
    // In the cases that leave the password alone, "new-pw" is refused because it was never set; in
    // the others the old one has stopped working.
    EXPECT_FALSE(PalvoraUser::loginWithEmail(email, c.refusedPassword, &error));
    EXPECT_EQ(error, notRegistered("invalid e-mail address or password"));
  }
}

// The result of update() does not tell whether the change was accepted, so the two sign-ins at the
// end decide it: the new password must fail and the old one must still work.
TEST_F(UsersEndToEndTest, UserTokenMayChangeOnlyItsOwnAccount) {
  registered("ann@example.test", "ann-pw", "ann");
  registered("bob@example.test", "bob-pw", "bob");
  ASSERT_TRUE(PalvoraUser::loginWithEmail("bob@example.test", "bob-pw"));
  PalvoraClient::setLoggedUserSecurityToken();  // Bob's token is in force
  auto attack = PalvoraUser::init();
  attack->setEmail("ann@example.test");
  attack->setPassword("taken-over");
  attack->update();  // the library judges by the transport; the service refuses
  EXPECT_FALSE(PalvoraUser::loginWithEmail("ann@example.test", "taken-over"));
  EXPECT_TRUE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw"));
}

// Follows one session through a good sign-in, three refused ones and a second good one, checking
// the stored token at each stage.
TEST_F(UsersEndToEndTest, EmailSignInRightAndWrong) {
  registered("ann@example.test", "ann-pw", "ann");
  std::optional<PalvoraError> error;
  auto user = PalvoraUser::loginWithEmail("ann@example.test", "ann-pw", &error);
  ASSERT_TRUE(user);
  EXPECT_FALSE(error);
  EXPECT_EQ(user->email(), "ann@example.test");
  EXPECT_EQ(user->nickname(), "ann");
  // An account with no social id shows the text "(null)", not an unset value, so a check for
  // presence alone would be misled.
  EXPECT_EQ(user->facebookId(), "(null)");
  EXPECT_EQ(user->twitterUserName(), "(null)");
  EXPECT_FALSE(user->password());
  const std::optional<std::string> first = storedToken();
  ASSERT_TRUE(first);
  EXPECT_GE(first->size(), 32u);  // at least 128 random bits
  EXPECT_NE(*first, kApiKey);
  // Signing in stores the token but leaves the API key in force.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);

  struct Case {
    const char* email;
    const char* password;
  };
  // A wrong password, an unknown address and an empty password all give the same message, so the
  // reply does not reveal whether the address has an account.
  for (const Case& c : {Case{"ann@example.test", "wrong"}, Case{"nobody@example.test", "ann-pw"},
                        Case{"ann@example.test", ""}}) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    EXPECT_FALSE(PalvoraUser::loginWithEmail(c.email, c.password, &error));
    EXPECT_EQ(error, notRegistered("invalid e-mail address or password"));
    // A refused sign-in leaves the earlier session in place: both the stored token and the current
    // user stay as they were.
    EXPECT_EQ(storedToken(), first);
    ASSERT_TRUE(PalvoraUser::getCurrentUser());
    EXPECT_EQ(PalvoraUser::getCurrentUser()->email(), "ann@example.test");
  }

  // A second sign-in gets a fresh token; both stay valid.
  ASSERT_TRUE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw"));
  // This comparison must come before the raw search, which overwrites the stored token with the
  // first one.
  EXPECT_NE(storedToken(), first);
  EXPECT_TRUE(rawPeopleSearch(*first).contains(MC_ENTRYY));
}

TEST_F(UsersEndToEndTest, DeactivationBlocksSignInAndEndsSessionsUntilActivated) {
  registered("ann@example.test", "ann-pw", "ann");
  ASSERT_TRUE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw"));
  // The token is copied while the session is live, so that it can be tried again after the
  // deactivation.
  const std::string token = *storedToken();
  auto admin = PalvoraUser::init();
  std::optional<PalvoraError> error;
  ASSERT_TRUE(admin->deactivateUserWithEmail("ann@example.test", &error));
  EXPECT_FALSE(error);

  EXPECT_FALSE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw", &error));
  // The password is right here, and the message differs from the one for wrong details.
  EXPECT_EQ(error, notRegistered("this account is deactivated"));
  EXPECT_FALSE(rawPeopleSearch(token).contains(MC_ENTRYY));  // the old token is refused

  ASSERT_TRUE(admin->activateUserWithEmail("ann@example.test", &error));
  // Activation is checked with a new sign-in; whether the old token works again is left open.
  EXPECT_TRUE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw", &error));
  EXPECT_FALSE(error);
}

// Each sign-in runs twice with the same social id but different nicknames, which shows that the id
// selects the account and the nickname counts only at creation.
TEST_F(UsersEndToEndTest, SocialSignInCreatesOnFirstUseAndSignsInAfterwards) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<PalvoraUser>(const std::string& nickname,
                                               std::optional<PalvoraError>*)>
        signIn;
  };
  const Case cases[] = {
      {"facebook",
       [](const std::string& nick, auto* e) {
         // No address is passed, which is why the new account shows the placeholder. "Fay" is
         // looked for again in the RPC sign-in at the end.
         return PalvoraUser::loginByFacebook("fb-100", nick, {}, {}, "Fay", {}, e);
       }},
      {"twitter",
       [](const std::string& nick, auto* e) {
         return PalvoraUser::loginBySocialWithFacebookId({}, "tw_name", nick, {}, {}, {}, {}, e);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PalvoraError> error;
    auto first = c.signIn("first-nick", &error);
    ASSERT_TRUE(first) << (error ? error->message() : "");
    EXPECT_TRUE(first->isNewUser());
    EXPECT_TRUE(first->isGeneratedMail());
    EXPECT_EQ(first->email(), UC_PLACEHOLDER_EMAIL);
    EXPECT_EQ(first->nickname(), "first-nick");
    const std::optional<std::string> firstToken = storedToken();

    auto second = c.signIn("second-nick", &error);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->isNewUser());
    EXPECT_EQ(second->nickname(), "first-nick");  // the same account
    // Each of the two sign-ins gets its own token, even though the account is the same.
    EXPECT_NE(storedToken(), firstToken);
    EXPECT_EQ(PalvoraUser::getCurrentUser()->nickname(), "first-nick");
  }
  // The Facebook account signs in by RPC too.
  auto byRpc = PalvoraUser::loginWithFacebookId("fb-100");
  // Relies on the Facebook case above having created "fb-100".
  ASSERT_TRUE(byRpc);
  EXPECT_EQ(byRpc->facebookId(), "fb-100");
  EXPECT_EQ(byRpc->name(), "Fay");
  std::optional<PalvoraError> error;
  // The RPC sign-in does not create accounts: an unknown id is refused, where loginByFacebook
  // would have registered it.
  EXPECT_FALSE(PalvoraUser::loginWithFacebookId("fb-unknown", &error));
  EXPECT_EQ(error, notRegistered("no account is tied to this Facebook id"));
}

// A new Facebook id arrives with an address that already belongs to a password account, and the
// sign-in is refused instead of joining the two.
TEST_F(UsersEndToEndTest, SocialSignInNeverTakesOverAnExistingAddress) {
  registered("ann@example.test", "ann-pw", "ann");
  std::optional<PalvoraError> error;
  EXPECT_FALSE(
      PalvoraUser::loginByFacebook("fb-evil", "evil", "ann@example.test", {}, {}, {}, &error));
  EXPECT_EQ(error, PalvoraError::createALREADY_REGISTERED_EMAILError());
  // This holds because registering stores no token, so one found here could only have come from
  // the refused sign-in.
  EXPECT_FALSE(storedToken());
  EXPECT_FALSE(PalvoraUser::getCurrentUser());
}

TEST_F(UsersEndToEndTest, CurrentUserSurvivesARestartUntilLogout) {
  auto user = PalvoraUser::init();
  user->setEmail("ann@example.test");
  user->setPassword("ann-pw");
  user->setNickname("ann");
  user->setSurname("Lee");
  ASSERT_TRUE(user->registerWithError());
  ASSERT_TRUE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw"));

  // From here on everything is read through new store objects, so it must have been written to the
  // files.
  restart();
  auto current = PalvoraUser::getCurrentUser();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->email(), "ann@example.test");
  EXPECT_EQ(current->nickname(), "ann");
  EXPECT_EQ(current->surname(), "Lee");
  // The password is not among the fields restored.
  EXPECT_FALSE(current->password());
  // The saved token still works after the restart.
  EXPECT_TRUE(rawPeopleSearch(storedToken()).contains(MC_ENTRYY));

  PalvoraUser::logout();
  EXPECT_FALSE(PalvoraUser::getCurrentUser());
  // The second restart shows that the logout cleared the files too, not just the objects in
  // memory.
  restart();
  EXPECT_FALSE(PalvoraUser::getCurrentUser());
  EXPECT_FALSE(storedToken());
}

TEST_F(UsersEndToEndTest, OwnerSwitchedCreateAndSearchSeeOnlyTheUsersObjects) {
  registered("ann@example.test", "ann-pw", "ann");
  registered("bob@example.test", "bob-pw", "bob");
  // With no owner set, the object is created under the API key and belongs to no user.
  auto createAs = [](const std::shared_ptr<PalvoraUser>& owner, const std::string& title) {
    auto content = PalvoraContent::initWithObjectName("notes");
    content->add("title", title);
    if (owner) content->setOwner(owner);
    std::optional<PalvoraError> error;
    EXPECT_TRUE(content->create(&error)) << (error ? error->message() : "");
  };
  // A failed search is recorded and gives an empty list, and an object without a title counts as
  // "", so the size still equals the number of objects found.
  auto titlesFor = [](const std::shared_ptr<PalvoraUser>& owner) {
    auto query = PalvoraService::initWithName("notes");
    if (owner) query->whereOwnerEqual(owner);
    std::vector<std::string> titles;
    auto found = query->search();
    EXPECT_TRUE(found);
    if (found) {
      for (const auto& c : *found) titles.push_back(c->getString("title").value_or(""));
    }
    return titles;
  };

  auto ann = PalvoraUser::loginWithEmail("ann@example.test", "ann-pw");
  ASSERT_TRUE(ann);
  createAs(ann, "ann's note");
  auto bob = PalvoraUser::loginWithEmail("bob@example.test", "bob-pw");
  ASSERT_TRUE(bob);
  createAs(bob, "bob's note");
  createAs(nullptr, "app note");
  // Creating for an owner does not leave that owner's token in force.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);

  EXPECT_EQ(titlesFor(bob), std::vector<std::string>{"bob's note"});
  // The returned user is not kept. The search below uses the `ann` from the first sign-in, while
  // the stored session has moved from Bob to Ann.
  ASSERT_TRUE(PalvoraUser::loginWithEmail("ann@example.test", "ann-pw"));
  EXPECT_EQ(titlesFor(ann), std::vector<std::string>{"ann's note"});
  // Under the API key all three objects are visible: Ann's, Bob's and the one without an owner.
  EXPECT_EQ(titlesFor(nullptr).size(), 3u);
}

TEST_F(UsersEndToEndTest, UserSearchLeavesOutPlaceholderAccounts) {
  registered("ann@example.test", "secret-ann-pw", "ann");
  registered("bob@example.test", "bob-pw", "bob");
  // No address is given, so this account gets the placeholder and is the one the user search must
  // leave out.
  ASSERT_TRUE(PalvoraUser::loginBySocialWithFacebookId({}, "tw_only", "tw_only", {}, {}, {}, {}));

  // The service returns every account; the library drops the placeholder one.
  Json raw = rawPeopleSearch(std::nullopt);
  ASSERT_EQ(raw[MC_ENTRYY].size(), 3u);
  // The password is long and distinctive so that a match anywhere in the reply would mean a real
  // leak. The next check does the same for a stored hash.
  EXPECT_EQ(raw.dump().find("secret-ann-pw"), std::string::npos);
  EXPECT_EQ(raw.dump().find("pbkdf2"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(PalvoraService&)> build;
    std::vector<std::string> nicknames;
  };
  const Case cases[] = {
      {"everyone", [](PalvoraService&) {}, {"ann", "bob"}},
      {"by nickname", [](PalvoraService& q) { q.whereEqualWithKey("nickname", "bob"); }, {"bob"}},
      {"placeholder by nickname",
       [](PalvoraService& q) { q.whereEqualWithKey("nickname", "tw_only"); },
       {}},
      {"free text", [](PalvoraService& q) { q.setSearchText("ANN@"); }, {"ann"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = PalvoraService::initWithName("people");
    c.build(*query);
    std::optional<PalvoraError> error;
    auto users = query->searchUser(&error);
    // Finding nobody is a success with an empty list, as in the placeholder case; only a failed
    // search gives no list.
    ASSERT_TRUE(users) << (error ? error->message() : "");
    std::vector<std::string> nicknames;
    for (const auto& u : *users) nicknames.push_back(u->nickname().value_or(""));
    // The order is compared too: "everyone" must list ann before bob, the order in which they
    // registered.
    EXPECT_EQ(nicknames, c.nicknames);
  }
}

}  // namespace
}  // namespace palvora::testing
