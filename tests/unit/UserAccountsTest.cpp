// Registration, profile and account update, activation, the person-entry mapping and the
// description of a user: exact requests and the outcome of each kind of reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "support/TestEnvironment.h"

namespace {

using Text = PalvoraUser::Text;

// Scripts the service's replies through the fixture's transport, runs PalvoraUser operations, then
// compares the recorded requests, the returned error and the user's fields. Replies have to be
// queued before the call that consumes them, and loops clear the transport so that one case's
// requests are not counted in the next. Several tests also watch the client's current security
// token, which is shared state outside the user object: registration and update return it to the
// API key, while activation leaves it alone. The last two tests work on a user alone and need no
// fixture.
const std::string kQuery = "?st=test-api-key&sdk=ios&sdkVersion=v.1.1.0";

// The values are chosen to exercise conversion: two addresses of which the first must win, a
// numeric facebookId that must become the text "987", and a flag given as the number 0 that must
// read as false.
const char* kPersonReply =
    R"({"entry":{"emails":[{"value":"ann@x.io"},{"value":"other@x.io"}],"facebookId":987,)"
    R"("nickname":"annie","name":{"givenName":"Ann","familyName":"Lee"},"newUser":true,)"
    R"("generatedMail":0}})";

// The cases fill this by position, so reordering the members would silently swap values between
// fields. An empty brace means the text is absent, while "" is a present, empty text; the two give
// different requests.
struct Fields {
  Text email, password, nickname, name, surname, facebookId;
};

// Absent texts go through the setters as well. The Twitter name and the two flags are not covered
// here, so tests that need them set them afterwards.
std::shared_ptr<PalvoraUser> makeUser(const Fields& f) {
  auto user = PalvoraUser::init();
  user->setEmail(f.email);
  user->setPassword(f.password);
  user->setNickname(f.nickname);
  user->setName(f.name);
  user->setSurname(f.surname);
  user->setFacebookId(f.facebookId);
  return user;
}

class UserAccountsTest : public palvora::testing::UnitTest {
 protected:
  // Puts a signed-in user's token in force, as an owner-naming operation would.
  void switchToUserToken() {
    // The token has to be stored before the next call, which takes the stored value as the request
    // token.
    palvora::platform::credentials()->put("currentUserToken", "user-token");
    PalvoraClient::setLoggedUserSecurityToken();
    // A later check for the API key would prove nothing if the switch had not happened. A fatal
    // assertion in a helper leaves only the helper, so the calling test still runs on.
    ASSERT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
  }
  // Keeps the order of sending, so comparing the whole list checks sequence and number of requests
  // together.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : transport->requests()) out.push_back(r.url);
    return out;
  }
};

TEST_F(UserAccountsTest, RegistrationSendsNicknameAndOnlyThePresentFields) {
  struct Case {
    Fields fields;
    std::string parameters;
  };
  const Case cases[] = {
      {{{}, {}, "ann", {}, {}, {}}, "&nickname=ann"},
      {{"a@x.io", "pw d", "ann", "Ann", "Lee", "fb1"},
       "&email=a%40x.io&facebookId=fb1&name=Ann&nickname=ann&password=pw%20d&surname=Lee"},
      // An empty text is present and is sent.
      {{"", {}, "ann", {}, "", {}}, "&email=&nickname=ann&surname="},
  };
  for (const auto& c : cases) {
    transport->clear();
    transport->replyJson(kPersonReply);
    makeUser(c.fields)->registerWithError();
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().method, "POST");
    EXPECT_EQ(transport->last().url, UC_REST_REGISTER_USER_URL + kQuery + c.parameters);
    EXPECT_FALSE(transport->last().body);
  }
}

TEST_F(UserAccountsTest, SuccessfulRegistrationMapsTheEntryKeepsThePasswordAndFinishes) {
  // Starts from a token other than the API key, so that the last check can see registration put
  // the key back.
  switchToUserToken();
  auto user = makeUser({"typed@x.io", "secret", "ann", {}, {}, {}});
  user->setTwitterUserName("tw");
  transport->replyJson(kPersonReply);
  // The error starts out filled to show that success clears it rather than merely leaving it
  // untouched.
  std::optional<PalvoraError> error = PalvoraError::createIOError();
  ASSERT_TRUE(user->registerWithError(&error));
  EXPECT_FALSE(error);
  // The service's address replaces the typed one, and it is the first of the two in the reply.
  EXPECT_EQ(user->email(), "ann@x.io");
  EXPECT_EQ(user->facebookId(), "987");
  EXPECT_EQ(user->nickname(), "annie");
  EXPECT_EQ(user->name(), "Ann");
  EXPECT_EQ(user->surname(), "Lee");
  EXPECT_TRUE(user->isNewUser());
  EXPECT_FALSE(user->isGeneratedMail());
  // The reply holds neither a password nor a Twitter name, so the mapping must not reset them as
  // it does absent mapped fields.
  EXPECT_EQ(user->password(), "secret");
  EXPECT_EQ(user->twitterUserName(), "tw");
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);
}

TEST_F(UserAccountsTest, FailedRegistrationReportsAndLeavesTheUserUnchanged) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // nullopt: the transport fails
    PalvoraError expected;
  };
  // Three outcomes are told apart. An empty object or anything that is not a JSON object counts as
  // an address already registered, a non-empty object without a usable entry is an invalid
  // request, and a failed transport is an I/O error.
  const Case cases[] = {
      {"empty object", "{}", PalvoraError::createALREADY_REGISTERED_EMAILError()},
      {"not JSON", "<html>", PalvoraError::createALREADY_REGISTERED_EMAILError()},
      {"JSON array", "[1]", PalvoraError::createALREADY_REGISTERED_EMAILError()},
      {"refusal without entry", R"({"error":{"message":"bad"}})",
       PalvoraError::createINVALID_REQUESTError()},
      {"entry not an object", R"({"entry":"x"})", PalvoraError::createINVALID_REQUESTError()},
      {"no reply", std::nullopt, PalvoraError::createIOError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    transport->reply(c.reply);
    auto user = makeUser({"typed@x.io", "secret", "ann", "A", {}, {}});
    std::optional<PalvoraError> error;
    EXPECT_FALSE(user->registerWithError(&error));
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(user->email(), "typed@x.io");
    EXPECT_EQ(user->nickname(), "ann");
    EXPECT_EQ(user->name(), "A");
    // Mapping a non-object would set this field to the text "(null)", so its absence shows that
    // the mapping never ran.
    EXPECT_FALSE(user->facebookId());
  }
}

// The e-mail and password are present, so the nickname alone decides the refusal, and the zero
// count shows that the check comes before sending.
TEST_F(UserAccountsTest, RegistrationWithoutNicknameSendsNothing) {
  auto user = makeUser({"a@x.io", "pw", {}, {}, {}, {}});
  std::optional<PalvoraError> error;
  EXPECT_FALSE(user->registerWithError(&error));
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("nickname"));
  EXPECT_EQ(transport->count(), 0u);
}

// A present nickname calls for the profile request and a present password for the account request.
// Both carry e-mail, name and surname, but the profile request leaves out the password and the
// account request leaves out the nickname. The first case sets facebookId too, and it appears in
// neither URL.
TEST_F(UserAccountsTest, UpdateSendsProfileThenAccountFromOneParameterList) {
  const std::string profile = UC_REST_PEOPLE_PROFILE_UPDATE_URL + kQuery;
  const std::string account = UC_REST_PEOPLE_ACCOUNT_UPDATE + kQuery;
  struct Case {
    const char* name;
    Fields fields;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nickname and password",
       {"a@x.io", "pw", "ann", "Ann", "Lee", "fb"},
       {profile + "&email=a%40x.io&name=Ann&nickname=ann&surname=Lee",
        account + "&email=a%40x.io&name=Ann&password=pw&surname=Lee"}},
      {"nickname only",
       {"a@x.io", {}, "ann", {}, "Lee", {}},
       {profile + "&email=a%40x.io&nickname=ann&surname=Lee"}},
      {"password only",
       {"a@x.io", "pw", {}, "Ann", {}, {}},
       {account + "&email=a%40x.io&name=Ann&password=pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    // A default reply serves cases that send one request as well as the case that sends two. Its
    // empty entry array counts as success with nothing to map.
    transport->setDefault(R"({"entry":[]})");
    std::optional<PalvoraError> error = PalvoraError::createIOError();
    EXPECT_TRUE(makeUser(c.fields)->update(&error));
    EXPECT_FALSE(error);
    EXPECT_EQ(urls(), c.expected);
    for (const auto& r : transport->requests()) EXPECT_EQ(r.method, "POST");
  }
}

// An e-mail and a name by themselves trigger neither request. The call still returns true, but
// unlike an update that sends something it does not clear the caller's error, so the arbitrary
// starting value must survive.
TEST_F(UserAccountsTest, UpdateWithNothingToChangeSendsNothingAndLeavesTheError) {
  std::optional<PalvoraError> error = PalvoraError::createEC_DISTANCEError();
  EXPECT_TRUE(makeUser({"a@x.io", {}, {}, "Ann", {}, {}})->update(&error));
  EXPECT_EQ(error, PalvoraError::createEC_DISTANCEError());
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(UserAccountsTest, UpdateSucceedsOnlyWhenEveryRequestSucceeded) {
  struct Case {
    const char* name;
    std::optional<std::string> profileReply, accountReply;
    bool result;
  };
  const std::string ok = R"({"entry":[]})";
  const Case cases[] = {
      {"both succeed", ok, ok, true},
      {"profile fails", std::nullopt, ok, false},
      {"account fails", ok, std::nullopt, false},
      {"both fail", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    // Needed in every pass, because update returns the token to the API key even after a failure.
    switchToUserToken();
    // Replies are used in the order queued: the first answers the profile request, the second the
    // account request. When only the profile fails, the later success must not wipe out its error.
    transport->reply(c.profileReply);
    transport->reply(c.accountReply);
    std::optional<PalvoraError> error;
    EXPECT_EQ(makeUser({"a@x.io", "pw", "ann", {}, {}, {}})->update(&error), c.result);
    EXPECT_EQ(transport->count(), 2u);  // the account update goes out whatever the first did
    if (c.result) {
      EXPECT_FALSE(error);
    } else {
      EXPECT_EQ(error, PalvoraError::createIOError());
    }
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);
  }
}

TEST_F(UserAccountsTest, UpdateMapsTheFirstEntryOfEachReply) {
  transport->replyJson(
      R"({"entry":[{"emails":[{"value":"a@x.io"}],"nickname":"from-profile","name":{"givenName":"P"}},)"
      R"({"nickname":"ignored"}]})");
  transport->replyJson(
      R"({"entry":[{"emails":[{"value":"a@x.io"}],"nickname":"from-account","facebookId":"f2"}]})");
  auto user = makeUser({"a@x.io", "pw", "ann", {}, {}, {}});
  ASSERT_TRUE(user->update());
  EXPECT_EQ(user->nickname(), "from-account");
  EXPECT_EQ(user->facebookId(), "f2");
  // Each reply is mapped over the whole user, not merged. The profile reply set the name to "P",
  // but the account reply has no name, so the field ends up absent.
  EXPECT_FALSE(user->name());
  EXPECT_EQ(user->password(), "pw");

  // A reply without an entry array leaves the user as it was.
  transport->replyJson(R"({"status":"ok"})");
  // Without a password only the profile request is sent, so one reply is enough. A missing entry
  // is still a success here, whereas registration treats it as an invalid request.
  auto other = makeUser({"b@x.io", {}, "bob", "Bob", {}, {}});
  ASSERT_TRUE(other->update());
  EXPECT_EQ(other->nickname(), "bob");
  EXPECT_EQ(other->name(), "Bob");
}

// Nickname and password would call for both requests, so a count of zero shows the e-mail is
// checked before either.
TEST_F(UserAccountsTest, UpdateWithoutEmailSendsNothing) {
  std::optional<PalvoraError> error;
  EXPECT_FALSE(makeUser({{}, "pw", "ann", {}, {}, {}})->update(&error));
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("email"));
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(UserAccountsTest, ActivationSendsTheRpcAndReportsARefusal) {
  struct Case {
    const char* method;
    // The two operations share a signature, so a member pointer lets one loop hold both to the
    // same checks.
    bool (PalvoraUser::*operation)(const std::string&, std::optional<PalvoraError>*);
  };
  const Case cases[] = {
      {"site.activateUser", &PalvoraUser::activateUserWithEmail},
      {"site.deactivateUser", &PalvoraUser::deactivateUserWithEmail},
  };
  auto user = PalvoraUser::init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    transport->clear();
    switchToUserToken();
    transport->replyJson(R"({"result":"ok"})");
    std::optional<PalvoraError> error = PalvoraError::createIOError();
    EXPECT_TRUE(((*user).*c.operation)("a@x.io", &error));
    EXPECT_FALSE(error);
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().method, "POST");
    // The URL carries the user's token instead of the key in the common query, so it is built from
    // the token in force at the time of the call.
    EXPECT_EQ(transport->last().url,
              std::string(UC_REST_RPC) + "?st=user-token&sdk=ios&sdkVersion=v.1.1.0");
    // Compared as exact text, because the envelope uses single quotes while the parameters inside
    // it are double-quoted JSON.
    EXPECT_EQ(transport->last().body,
              std::string("{'method':'") + c.method + "','params':{\"email\":\"a@x.io\"}}");
    // Neither operation resets the request token.
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");

    // The service's refusal is reported with its status and message.
    transport->replyStatus(404, R"({"error":{"message":"no such user"}})");
    EXPECT_FALSE(((*user).*c.operation)("a@x.io", &error));
    ASSERT_TRUE(error);
    // This comparison settles the kind of error; the status and message are checked separately
    // below.
    EXPECT_EQ(*error, PalvoraError::createINVALID_REQUESTError());
    EXPECT_EQ(error->httpStatus(), 404);
    EXPECT_EQ(error->serviceMessage(), "no such user");
    transport->clear();
    switchToUserToken();

    transport->fail();
    EXPECT_FALSE(((*user).*c.operation)("a@x.io", &error));
    EXPECT_EQ(error, PalvoraError::createIOError());
  }
}

// A missing or unusable member resets its field instead of keeping the old value. Most texts
// become absent, but facebookId becomes the text "(null)". For the flags, the number 2 reads as
// true, while 0 and the text "yes" read as false.
TEST(PalvoraUserMapping, PersonEntryFillsTheMappedFieldsOnly) {
  struct Case {
    const char* entry;
    Text email, facebookId, nickname, name, surname;
    bool isNew, isGenerated;
  };
  const Case cases[] = {
      {R"({"emails":[{"value":"a@x.io"},{"value":"b@x.io"}],"facebookId":"fb","nickname":"n",)"
       R"("name":{"givenName":"G","familyName":"F"},"newUser":true,"generatedMail":true})",
       "a@x.io", "fb", "n", "G", "F", true, true},
      {R"({"facebookId":987,"newUser":2,"generatedMail":0})", {}, "987", {}, {}, {}, true, false},
      {R"({"emails":[],"name":"plain","newUser":false,"generatedMail":"yes"})",
       {},
       "(null)",
       {},
       {},
       {},
       false,
       false},
      {R"({"emails":[{}],"facebookId":null})", {}, "(null)", {}, {}, {}, false, false},
      {R"("not an object")", {}, "(null)", {}, {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Old values in every mapped text make a field that was skipped stand out from one that was
    // reset.
    auto user = makeUser({"old@x.io", "pw", "old", "Old", "Older", "oldfb"});
    user->setTwitterUserName("tw");
    // Set beforehand so that entries without newUser show the flag being turned off.
    user->setIsNewUser(true);
    user->setUserWithDictionary(nlohmann::json::parse(c.entry));
    EXPECT_EQ(user->email(), c.email);
    EXPECT_EQ(user->facebookId(), c.facebookId);
    EXPECT_EQ(user->nickname(), c.nickname);
    EXPECT_EQ(user->name(), c.name);
    EXPECT_EQ(user->surname(), c.surname);
    EXPECT_EQ(user->isNewUser(), c.isNew);
    EXPECT_EQ(user->isGeneratedMail(), c.isGenerated);
    EXPECT_EQ(user->password(), "pw");
    EXPECT_EQ(user->twitterUserName(), "tw");
  }
}

// The spacing is irregular and compared exactly. An absent text prints as "(null)" and an empty
// one as nothing, which leaves three spaces after "surname :" in the second case. The password and
// Twitter name are set there but must not appear in the output.
TEST(PalvoraUserDescription, ListsTheFiveTextsAndBothFlags) {
  EXPECT_EQ(PalvoraUser::init()->description(),
            "email : (null) facebookId  : (null) nickname : (null) , name : (null)  surname : "
            "(null)  isNewUser : 0  isGeneratedMail : 0 ");
  auto user = makeUser({"a@x.io", "secret", "n", "G", "", "fb"});
  user->setTwitterUserName("twname");
  user->setIsGeneratedMail(true);
  EXPECT_EQ(user->description(),
            "email : a@x.io facebookId  : fb nickname : n , name : G  surname :   isNewUser : 0  "
            "isGeneratedMail : 1 ");
}

}  // namespace
