// Facebook sign-in driven through a scripted login kit: the application id rules, the
// session states, the profile mapping into the service sign-in, delivery and logout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraFacebookUtils.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/SocialKitDoubles.h"
#include "support/TestEnvironment.h"
#include "user/LogoutHooks.h"

namespace palvora::testing {
namespace {

using Kind = platform::FacebookSessionState::Kind;
using Permissions = PalvoraFacebookUtils::Permissions;

const std::string kFacebookUrl =
    std::string(UC_REST_FACEBOOK_LOGIN) + "?st=test-api-key&sdk=ios&sdkVersion=v.1.1.0";
// The "st" member of the entry is the session token: after a successful sign-in it is what the
// credentials hold under "currentUserToken".
const char* kReply =
    R"({"entry":{"st":"fb-token","email":"ann@x.io","facebookId":"1001","nickname":"ann.lee",)"
    R"("name":"Ann","surname":"Lee","newUser":true,"generatedMail":false}})";
// The kit's names differ from the service's: id becomes facebookId, username becomes nickname,
// first_name becomes name and last_name becomes surname.
const nlohmann::json kProfile = {{"id", "1001"},
                                 {"email", "ann@x.io"},
                                 {"username", "ann.lee"},
                                 {"first_name", "Ann"},
                                 {"last_name", "Lee"}};

// One way of starting a login: with the receiver's target or its callback.
struct LoginForm {
  const char* name;
  // Callback forms use the first argument and target forms the second. Callers pass the same
  // receiver as both, so a loop over the forms need not know which kind it is running.
  std::function<void(RecordingReceiver&, const std::shared_ptr<RecordingReceiver>&)> start;
  std::optional<std::string> appId;  // the id the form hands to the kit (nullopt: the stored one)
  Permissions permissions;
};

const std::vector<std::string> kPermissions = {"email", "user_likes"};

// The forms that take no id and depend on the stored one. The target forms name a selector the
// receiver does not have, yet they must still deliver, so delivery cannot depend on that text.
std::vector<LoginForm> storedIdForms() {
  return {
      {"logInWithBlock", [](auto& r, auto&) { PalvoraFacebookUtils::logInWithBlock(r.callback()); },
       std::nullopt, std::nullopt},
      {"logInWithPermissions",
       [](auto& r, auto&) {
         PalvoraFacebookUtils::logInWithPermissions(kPermissions, r.callback());
       },
       std::nullopt, kPermissions},
      {"target",
       [](auto&, auto& t) {
         PalvoraFacebookUtils::logInInBackgroundWithTarget(t, "noSuchMethod:");
       },
       std::nullopt, std::nullopt},
      {"target with permissions",
       [](auto&, auto& t) {
         PalvoraFacebookUtils::logInInBackgroundWithTarget(t, "noSuchMethod:", kPermissions);
       },
       std::nullopt, kPermissions},
  };
}

// The same four shapes with the id given by the caller. They are kept apart because they work
// without a stored id, while the stored-id forms then fail at once.
std::vector<LoginForm> explicitIdForms() {
  return {
      {"logInWithFacebookAppId",
       [](auto& r, auto&) {
         PalvoraFacebookUtils::logInWithFacebookAppId("given-id", r.callback());
       },
       "given-id", std::nullopt},
      {"logInWithPermissions and id",
       [](auto& r, auto&) {
         PalvoraFacebookUtils::logInWithPermissions(kPermissions, "given-id", r.callback());
       },
       "given-id", kPermissions},
      {"target with id",
       [](auto&, auto& t) {
         // The third argument can be a permissions list or an id, as the neighbouring forms show,
         // so the explicit std::string makes it plain that this is the id.
         PalvoraFacebookUtils::logInInBackgroundWithTarget(
             t, "noSuchMethod:", std::string("given-id"));
       },
       "given-id", std::nullopt},
      {"target with permissions and id",
       [](auto&, auto& t) {
         PalvoraFacebookUtils::logInInBackgroundWithTarget(t, "x", kPermissions, "given-id");
       },
       "given-id", kPermissions},
  };
}

class FacebookLoginTest : public UnitTest {
 protected:
  // The application id and the installed kit live outside the fixture and would carry over from
  // one test to the next, so both are cleared before the new kit goes in. The receiver writes to
  // the kit's journal, which puts closes and deliveries in one list and makes their order
  // testable.
  void SetUp() override {
    UnitTest::SetUp();
    uninstallSocialKits();
    PalvoraFacebookUtils::setFacebookAppId(std::nullopt);
    kit = std::make_shared<FacebookKitDouble>();
    platform::setFacebookKit(kit);
    receiver = std::make_shared<RecordingReceiver>(kit->journal());
  }
  // Undoes the process-wide settings, the logout hook among them, before the base class takes down
  // its own environment.
  void TearDown() override {
    uninstallSocialKits();
    PalvoraFacebookUtils::setFacebookAppId(std::nullopt);
    detail::setLogoutHook(nullptr);
    UnitTest::TearDown();
  }

  // Starts a callback-form login with the stored id and opens the session.
  void openSession() {
    // The id has to be stored before the login starts, or the login ends at once with the
    // missing-id error. The state is fired last because the flow only listens once the login has
    // begun.
    PalvoraFacebookUtils::setFacebookAppId("stored-id");
    PalvoraFacebookUtils::logInWithBlock(receiver->callback());
    kit->fireState(Kind::Open, "FBSessionStateOpen");
  }

  // Shared with the platform, so a test can uninstall the kit and still read its counters.
  std::shared_ptr<FacebookKitDouble> kit;
  std::shared_ptr<RecordingReceiver> receiver;
};

TEST_F(FacebookLoginTest, WithoutAStoredIdTheReceiverHearsAtOnceAndTheKitIsUntouched) {
  for (const LoginForm& form : storedIdForms()) {
    SCOPED_TRACE(form.name);
    // A fresh receiver for each form, so that one delivery means one from this form.
    auto heard = std::make_shared<RecordingReceiver>();
    form.start(*heard, heard);
    auto deliveries = heard->deliveries();  // read before anything else can happen
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].user);
    EXPECT_EQ(deliveries[0].error, PalvoraError::createFACEBOOK_APP_ID_EMPTYError());
  }
  // Checked after all four forms: none of them may reach the kit or send a request before the id
  // is known to exist.
  EXPECT_FALSE(kit->touched());
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(FacebookLoginTest, EachFormOpensTheSessionWithItsIdAndPermissions) {
  PalvoraFacebookUtils::setFacebookAppId("stored-id");
  // Storing the id passes it to the installed kit straight away, before any login.
  EXPECT_EQ(kit->appIds(), std::vector<std::string>{"stored-id"});
  std::vector<LoginForm> forms = storedIdForms();
  // Four stored-id forms followed by four explicit ones, so eight sessions are opened in all.
  for (LoginForm& form : explicitIdForms()) forms.push_back(form);
  for (const LoginForm& form : forms) {
    SCOPED_TRACE(form.name);
    form.start(*receiver, receiver);
    ASSERT_FALSE(kit->opens().empty());
    // Explicit forms expect "given-id", the others fall back to "stored-id". Both kinds run in one
    // loop, so an explicit id that replaced the stored one would show up here or in the check
    // below.
    EXPECT_EQ(kit->appIds().back(), form.appId.value_or("stored-id"));
    EXPECT_EQ(kit->opens().back().permissions, form.permissions);
    EXPECT_TRUE(kit->opens().back().allowLoginUI);
    // An explicit id goes to the kit only.
    EXPECT_EQ(PalvoraFacebookUtils::getFacebookAppId(), "stored-id");
  }
  EXPECT_EQ(kit->opens().size(), forms.size());
  EXPECT_TRUE(receiver->deliveries().empty());  // nothing is heard before the kit answers
}

TEST_F(FacebookLoginTest, SuccessfulFlowSignsInWithTheProfileOnTheKitsThread) {
  for (bool targetForm : {true, false}) {
    SCOPED_TRACE(targetForm ? "target" : "callback");
    auto heard = std::make_shared<RecordingReceiver>();
    // Created anew in each pass, so exactly one state line is expected each time.
    LogCapture log;
    transport->clear();
    // The reply has to be in place before the kit fires, because the sign-in runs inside the
    // profile event and asks for it there.
    transport->replyJson(kReply);
    if (targetForm) {
      PalvoraFacebookUtils::logInInBackgroundWithTarget(
          heard, "selectorTheClassLacks:", std::string("app-1"));
    } else {
      PalvoraFacebookUtils::logInWithFacebookAppId("app-1", heard->callback());
    }
    // The kit reports from a thread of its own. The receiver has to be called on that same thread,
    // which shows that the flow does not hand the result over to another one.
    std::thread kitThread([&] {
      kit->fireState(Kind::Open, "FBSessionStateOpen");
      kit->fireProfile(kProfile);
    });
    // Taken before the join, since a joined thread no longer reports its id.
    std::thread::id kitThreadId = kitThread.get_id();
    kitThread.join();

    EXPECT_EQ(log.lines(), std::vector<std::string>{"sessionStateChanged; FBSessionStateOpen"});
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().method, "POST");
    EXPECT_EQ(transport->last().url,
              kFacebookUrl +
                  "&email=ann%40x.io&facebookId=1001&name=Ann&nickname=ann.lee"
                  "&surname=Lee");
    auto deliveries = heard->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].thread, kitThreadId);
    EXPECT_FALSE(deliveries[0].error);
    ASSERT_TRUE(deliveries[0].user);
    EXPECT_EQ(deliveries[0].user->facebookId(), "1001");
    EXPECT_EQ(deliveries[0].user->nickname(), "ann.lee");
    EXPECT_TRUE(deliveries[0].user->isNewUser());
    // The token is stored as part of the sign-in, with the "st" value of the reply.
    EXPECT_EQ(platform::credentials()->read("currentUserToken"), "fb-token");
  }
}

TEST_F(FacebookLoginTest, ProfileMappingAndSignInFailures) {
  struct Case {
    const char* name;
    nlohmann::json profile;
    std::optional<std::string> reply;  // nullopt: the transport fails
    std::optional<std::string> url;    // nullopt: nothing is sent
    std::optional<PalvoraError> error;
  };
  // Fields missing from the profile are left out of the request, and the numeric id 77 is sent as
  // the text 77. Without a username the flow stops before sending, so no URL is expected. A reply
  // of {} has no entry and is reported as an already registered e-mail.
  const Case cases[] = {
      {"numeric id, no e-mail or names",
       {{"id", 77}, {"username", "bo"}},
       kReply,
       kFacebookUrl + "&facebookId=77&nickname=bo",
       std::nullopt},
      {"no username: the nickname is required",
       {{"id", "1001"}, {"first_name", "Ann"}},
       kReply,
       std::nullopt,
       PalvoraError::createREQUIRED_FIELDErrorWithString("nickname")},
      {"transport failure", kProfile, std::nullopt,
       kFacebookUrl + "&email=ann%40x.io&facebookId=1001&name=Ann&nickname=ann.lee&surname=Lee",
       PalvoraError::createIOError()},
      {"refused", kProfile, "{}",
       kFacebookUrl + "&email=ann%40x.io&facebookId=1001&name=Ann&nickname=ann.lee&surname=Lee",
       PalvoraError::createALREADY_REGISTERED_EMAILError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    // A nullopt reply makes the transport fail, which the receiver hears as an I/O error.
    transport->reply(c.reply);
    auto heard = std::make_shared<RecordingReceiver>();
    PalvoraFacebookUtils::logInWithFacebookAppId("app-1", heard->callback());
    kit->fireState(Kind::Open, "FBSessionStateOpen");
    kit->fireProfile(c.profile);
    if (c.url) {
      ASSERT_EQ(transport->count(), 1u);
      EXPECT_EQ(transport->last().url, *c.url);
    } else {
      EXPECT_EQ(transport->count(), 0u);
    }
    auto deliveries = heard->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].error, c.error);
    // Exactly one of user and error arrives: a user when no error is expected, and none otherwise.
    EXPECT_EQ(static_cast<bool>(deliveries[0].user), !c.error);
  }
}

TEST_F(FacebookLoginTest, KitErrorsReachTheReceiverUnchanged) {
  // Domain, code and text are unlike those of the library's own errors, so a kit error that was
  // translated or wrapped on the way would not compare equal.
  const PalvoraError kitError("com.facebook.sdk", 2, "The user denied the dialog");
  struct Case {
    const char* name;
    std::function<void()> fail;
    int meRequests;
  };
  // A session that fails to open must not lead to a profile request, hence 0. In the second case
  // the session opens first, so one request is made and then fails.
  const Case cases[] = {
      {"session opening", [&] { kit->fireSessionError(kitError); }, 0},
      {"profile request",
       [&] {
         kit->fireState(Kind::Open, "FBSessionStateOpen");
         kit->fireProfileError(kitError);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<RecordingReceiver>();
    // The kit counts over the whole test, so each case looks at the increase: the second expects 1
    // more than before.
    int before = kit->meRequests();
    PalvoraFacebookUtils::logInInBackgroundWithTarget(target, "", std::string("app-1"));
    c.fail();
    auto deliveries = target->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].user);
    EXPECT_EQ(deliveries[0].error, kitError);
    EXPECT_EQ(kit->meRequests() - before, c.meRequests);
  }
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(FacebookLoginTest, FailedLoginClearsTheTokenBeforeTheReceiverHears) {
  LogCapture log;
  PalvoraFacebookUtils::logInInBackgroundWithTarget(receiver, "", std::string("app-1"));
  kit->fireState(Kind::ClosedLoginFailed, "FBSessionStateClosedLoginFailed");
  // The journal is shared by kit and receiver, so this proves the order: the session is closed
  // first and the receiver hears second. A receiver that starts a new login when it hears of the
  // failure therefore finds the old session already closed.
  EXPECT_EQ(kit->journal()->entries(), (std::vector<std::string>{"close", "deliver"}));
  ASSERT_EQ(receiver->deliveries().size(), 1u);
  EXPECT_EQ(receiver->deliveries()[0].error, PalvoraError::createFACEBOOK_SESSION_FAILEDError());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"sessionStateChanged; FBSessionStateClosedLoginFailed"});
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(FacebookLoginTest, ClosedAndOtherStatesDeliverNothing) {
  transport->replyJson(kReply);
  openSession();
  // This completes the login and ends the flow. What follows are reports about a session that no
  // login is waiting for.
  kit->fireProfile(kProfile);
  ASSERT_EQ(receiver->deliveries().size(), 1u);

  // Started after the login so that its own state line is not captured. Two states are fired but
  // one line is expected, since a state of kind Other is not logged.
  LogCapture log;
  kit->fireState(Kind::Other, "FBSessionStateOpenTokenExtended");
  kit->fireState(Kind::Closed, "FBSessionStateClosed");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"sessionStateChanged; FBSessionStateClosed"});
  EXPECT_EQ(receiver->deliveries().size(), 1u);
  // A session the kit reports as closed is not closed again by the library.
  EXPECT_EQ(kit->closes(), 0);
  EXPECT_EQ(transport->count(), 1u);
}

TEST_F(FacebookLoginTest, ProfileIsReadOnlyFromAnOpenSession) {
  // Called directly, without a login. With no open session the callback hears the closed-session
  // error at once and the kit gets no profile request.
  PalvoraFacebookUtils::populateUserDetails(receiver->callback(), nullptr);
  EXPECT_EQ(kit->meRequests(), 0);
  ASSERT_EQ(receiver->deliveries().size(), 1u);
  EXPECT_EQ(receiver->deliveries()[0].error, PalvoraError::createFACEBOOK_SESSION_CLOSEDError());
  kit->setSessionOpen(true);
  auto target = std::make_shared<RecordingReceiver>();
  transport->replyJson(kReply);
  // With both given, the target hears.
  PalvoraFacebookUtils::populateUserDetails(receiver->callback(), target);
  kit->fireProfile(kProfile);
  EXPECT_EQ(kit->meRequests(), 1);
  // Still the one delivery from the first call. The callback passed along with the target stays
  // silent.
  EXPECT_EQ(receiver->deliveries().size(), 1u);
  EXPECT_EQ(target->deliveries().size(), 1u);
}

// Runs each possible ending of a login in both forms, then fires further events at the finished
// flow. The receiver must hear once, whichever event comes first and whatever follows.
TEST_F(FacebookLoginTest, EveryPathDeliversExactlyOnce) {
  const PalvoraError kitError("com.facebook.sdk", 2, "The user denied the dialog");
  struct Case {
    const char* name;
    // Takes the kit as an argument and fires its events in order. Scripts that reach the service
    // also prepare the transport, before the profile event that sends the request.
    std::function<void(FacebookKitDouble&)> script;  // what the kit reports after the login
    std::optional<PalvoraError> error;               // nullopt: the signed-in user arrives
    std::size_t signIns;                             // sign-in requests sent
  };
  const nlohmann::json noUsername = {{"id", "1001"}};
  // A closed state counts as an error here because the login is still waiting; after a finished
  // login the same state is ignored. The sign-in count tells failures before the request, 0, from
  // those after it, 1.
  const Case cases[] = {
      {"session opening fails", [&](auto& k) { k.fireSessionError(kitError); }, kitError, 0},
      {"login failed",
       [](auto& k) { k.fireState(Kind::ClosedLoginFailed, "FBSessionStateClosedLoginFailed"); },
       PalvoraError::createFACEBOOK_SESSION_FAILEDError(), 0},
      {"closed before it opened",
       [](auto& k) { k.fireState(Kind::Closed, "FBSessionStateClosed"); },
       PalvoraError::createFACEBOOK_SESSION_CLOSEDError(), 0},
      {"closed while the profile is read",
       [](auto& k) {
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireState(Kind::Closed, "FBSessionStateClosed");
         k.fireProfile(kProfile);  // arrives after the flow ended: no sign-in
       },
       PalvoraError::createFACEBOOK_SESSION_CLOSEDError(), 0},
      {"profile request fails",
       [&](auto& k) {
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireProfileError(kitError);
       },
       kitError, 0},
      {"profile is no object",
       [](auto& k) {
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireProfile(nlohmann::json::array({1}));
       },
       PalvoraError::createJSON_GETErrorWithString("profile"), 0},
      {"profile without a username",
       [&](auto& k) {
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireProfile(noUsername);
       },
       PalvoraError::createREQUIRED_FIELDErrorWithString("nickname"), 0},
      {"service sign-in fails",
       [this](auto& k) {
         transport->fail();
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireProfile(kProfile);
       },
       PalvoraError::createIOError(), 1},
      {"signed in",
       [this](auto& k) {
         transport->replyJson(kReply);
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireProfile(kProfile);
       },
       std::nullopt, 1},
      {"opened twice: one profile step",
       [this](auto& k) {
         // A second open state during the profile step must not start another request, or one
         // login could sign in twice.
         transport->replyJson(kReply);
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireState(Kind::Open, "FBSessionStateOpen");
         k.fireProfile(kProfile);
       },
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    for (bool targetForm : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (targetForm ? ", target" : ", callback"));
      // Resets the request count, so the number compared at the end belongs to this run alone.
      transport->clear();
      auto heard = std::make_shared<RecordingReceiver>();
      if (targetForm) {
        PalvoraFacebookUtils::logInInBackgroundWithTarget(heard, "", std::string("app-1"));
      } else {
        PalvoraFacebookUtils::logInWithFacebookAppId("app-1", heard->callback());
      }
      const int meBefore = kit->meRequests();
      c.script(*kit);
      // Read before the late events below. At most one, because scripts that fail before the
      // session opens make no profile request at all.
      EXPECT_LE(kit->meRequests() - meBefore, 1);
      // Whatever the kit reports afterwards, the flow has ended.
      kit->fireState(Kind::Closed, "FBSessionStateClosed");
      // Each of these would produce a delivery if the flow were still listening. The open state
      // and the profile come last and together could start a second sign-in, which the request
      // count would reveal.
      kit->fireSessionError(kitError);
      kit->fireState(Kind::ClosedLoginFailed, "FBSessionStateClosedLoginFailed");
      kit->fireState(Kind::Open, "FBSessionStateOpen");
      kit->fireProfile(kProfile);
      auto deliveries = heard->deliveries();
      ASSERT_EQ(deliveries.size(), 1u);
      EXPECT_EQ(deliveries[0].error, c.error);
      EXPECT_EQ(static_cast<bool>(deliveries[0].user), !c.error);
      EXPECT_EQ(transport->count(), c.signIns);
    }
  }
}

TEST_F(FacebookLoginTest, LogoutClosesAnOpenSessionOnlyWhenAnIdIsStored) {
  // A login with an explicit id stores no id, so logout leaves the session open.
  PalvoraFacebookUtils::logInWithFacebookAppId("given-id", receiver->callback());
  // The session is really open at this point, so the missing close below follows from the missing
  // id and not from the session's state.
  kit->fireState(Kind::Open, "FBSessionStateOpen");
  EXPECT_FALSE(PalvoraFacebookUtils::getFacebookAppId());
  PalvoraFacebookUtils::logOut();
  EXPECT_EQ(kit->closes(), 0);
  EXPECT_TRUE(kit->activeSessionIsOpen());

  PalvoraFacebookUtils::setFacebookAppId("stored-id");
  // Put in by hand, so that the check below shows logout removing the token as well as closing the
  // session.
  platform::credentials()->put("currentUserToken", "tok");
  PalvoraFacebookUtils::logOut();
  EXPECT_EQ(kit->closes(), 1);
  EXPECT_FALSE(kit->activeSessionIsOpen());
  EXPECT_FALSE(platform::credentials()->read("currentUserToken"));

  PalvoraFacebookUtils::logOut();  // the session is closed now: nothing more to close
  // The count stays at 1, so logout looks at the session's state and not only at the stored id.
  EXPECT_EQ(kit->closes(), 1);
  platform::setFacebookKit(nullptr);
  PalvoraUser::logout();  // a stored id and no kit: logout still completes
}

TEST_F(FacebookLoginTest, WithoutAKitTheLoginReportsIt) {
  platform::setFacebookKit(nullptr);
  // With an id stored, the missing-id error cannot be the answer, so the login has to report the
  // missing kit.
  PalvoraFacebookUtils::setFacebookAppId("stored-id");
  PalvoraFacebookUtils::logInWithBlock(receiver->callback());
  PalvoraFacebookUtils::logInInBackgroundWithTarget(receiver, "", std::string("app-1"));
  auto deliveries = receiver->deliveries();
  // One from the callback form with the stored id and one from the target form with its own id.
  // Both arrive without any kit event, as there is no kit to fire one.
  ASSERT_EQ(deliveries.size(), 2u);
  for (const Delivery& d : deliveries) {
    EXPECT_FALSE(d.user);
    EXPECT_EQ(d.error, PalvoraError::createNULLErrorWithString("Facebook login kit"));
  }
}

}  // namespace
}  // namespace palvora::testing
