// Twitter sign-in driven through scripted device accounts and OAuth component: the choice of
// path, the account store outcomes, the signed profile request, the OAuth events, the kept
// authorisation data, the name split and the service sign-in it ends in.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraTwitterUtils.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/SocialKitDoubles.h"
#include "support/TestEnvironment.h"

namespace palvora::testing {
namespace {

using Text = PalvoraTwitterUtils::Text;

// Each expected sign-in address in this file starts with this text. The tests compare whole
// addresses, so the order of the parameters counts as much as their values: what a login adds
// follows as name, nickname, surname, twitterId.
const std::string kTwitterUrl =
    std::string(UC_REST_TWITTER_LOGIN) + "?st=test-api-key&sdk=ios&sdkVersion=v.1.1.0";
// The service's answer to a successful sign-in. The st value is the one the device account test
// later finds in the credential store as currentUserToken, so the two texts have to change
// together.
const char* kReply =
    R"({"entry":{"st":"tw-token","email":"noreply@palvora.local","twitterId":"ann_lee",)"
    R"("nickname":"ann_lee","name":"Ann","surname":"Lee","newUser":true,"generatedMail":true}})";
// screen_name and name are the two fields that reach the service; the numeric id does not show up
// in the expected address.
const char* kProfile = R"({"screen_name":"ann_lee","name":"Ann Lee","id":12})";
// What kProfile must turn into: "Ann Lee" splits into name=Ann and surname=Lee, and the screen
// name ann_lee is sent twice, as nickname and as twitterId.
const std::string kAnnUrl =
    kTwitterUrl + "&name=Ann&nickname=ann_lee&surname=Lee&twitterId=ann_lee";

// Gives each test a platform without social kits and without consumer credentials. A test then
// picks its path through builtInTwitter, which leads to the device accounts, or oauthLogin, which
// leads to the OAuth component.
class TwitterLoginTest : public UnitTest {
 protected:
  // Consumer credentials outlive the instance they were passed to, so constructing one with two
  // nullopt values clears whatever an earlier test set. The returned instance is not needed and is
  // dropped.
  void SetUp() override {
    UnitTest::SetUp();
    uninstallSocialKits();
    PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
    receiver = std::make_shared<RecordingReceiver>();
  }
  // Undoes the kits and the credentials before the base class takes down its own environment, so
  // that neither reaches a later test.
  void TearDown() override {
    uninstallSocialKits();
    PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
    UnitTest::TearDown();
  }

  // Makes the platform look as if Twitter were built in: the class probe reports the compose view
  // controller, and the account store holds the given names in order. The order matters because
  // the login uses the first one. The store is returned so that the test can answer the access
  // request itself; until it does, the login stays pending.
  std::shared_ptr<TwitterAccountsDouble> builtInTwitter(std::vector<std::string> names) {
    platform::setClassProbe(
        std::make_shared<ClassProbeDouble>(std::set<std::string>{"TWTweetComposeViewController"}));
    auto accounts = std::make_shared<TwitterAccountsDouble>(std::move(names));
    platform::setTwitterDeviceAccounts(accounts);
    return accounts;
  }

  // An instance with consumer credentials and an OAuth component, logged in with the target.
  std::shared_ptr<PalvoraTwitterUtils> oauthLogin(bool giveView = true) {
    // The component has to be installed before the login starts, because the login creates its
    // engine through it. With giveView false the component supplies no sign-in view, so nothing is
    // presented. Each call replaces the oauth member, so engines and views count from zero again.
    oauth = std::make_shared<OAuthComponentDouble>(giveView);
    platform::setTwitterOAuthComponent(oauth);
    auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey("key-1", "secret-1");
    // The selector text has no influence on the delivery: other tests pass an empty one and are
    // called back just the same.
    utils->logInInBackgroundWithTarget(receiver, "ignoredSelector:");
    return utils;
  }

  // Table tests put a new receiver here for each case, before calling oauthLogin, which hands over
  // whatever the member holds at that moment. Otherwise deliveries from earlier cases would be
  // counted again.
  std::shared_ptr<RecordingReceiver> receiver;
  std::shared_ptr<OAuthComponentDouble> oauth;
};

// The OAuth path needs both key and secret, and an empty text counts as missing. A component is
// installed on purpose, so the error can come from the credentials alone. All four cases run in
// the target form and in the callback form, and the error must be there by the time the login call
// returns.
TEST_F(TwitterLoginTest, WithoutBuiltInTwitterOrCredentialsTheReceiverHearsAtOnce) {
  auto component = std::make_shared<OAuthComponentDouble>();
  platform::setTwitterOAuthComponent(component);
  struct Case {
    const char* name;
    Text key;
    Text secret;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"key only", "key", std::nullopt},
      {"secret only", std::nullopt, "secret"},
      {"empty texts", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool targetForm : {true, false}) {
      auto heard = std::make_shared<RecordingReceiver>();
      auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(c.key, c.secret);
      if (targetForm) {
        utils->logInInBackgroundWithTarget(heard, "");
      } else {
        utils->logInInBackgroundWithViewController(std::make_shared<ViewDouble>(),
                                                   heard->callback());
      }
      auto deliveries = heard->deliveries();
      ASSERT_EQ(deliveries.size(), 1u);
      EXPECT_FALSE(deliveries[0].user);
      EXPECT_EQ(deliveries[0].error, PalvoraError::createTWITTER_CONSUMER_EMPTYError());
    }
  }
  // The credentials are checked before the component is asked for an engine, so the eight refused
  // logins leave none behind.
  EXPECT_TRUE(component->engines().empty());
  EXPECT_EQ(transport->count(), 0u);
}

// Covers how the answer of the account store is ranked. Error code 6 wins even when access is
// granted; after that a refusal counts as a cancel whatever other code comes with it; after that
// an empty account list is reported as no account. Just the last case gets as far as a profile
// request.
TEST_F(TwitterLoginTest, DeviceAccountStoreOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    bool granted;
    std::optional<PalvoraError> storeError;
    std::vector<std::string> log;
    std::optional<PalvoraError> delivered;  // nullopt: nothing is delivered
    std::size_t requests;
  };
  // Both errors share one domain and differ in the code, so the cases show that 6 is singled out
  // and 7 is not.
  const PalvoraError notFound("com.apple.accounts", 6, "account not found");
  const PalvoraError other("com.apple.accounts", 7, "denied");
  const Case cases[] = {
      {"code 6 is judged before the granted flag",
       {"ann_lee"},
       true,
       notFound,
       {"No Twitter Account integrated with this device."},
       PalvoraError::createNO_TWITTER_ACCOUNTError(),
       0},
      {"refused",
       {"ann_lee"},
       false,
       std::nullopt,
       {"Authentication Canceled."},
       PalvoraError::createUSER_CANCEL_AUTHENTICATIONError(),
       0},
      {"refused with another code",
       {"ann_lee"},
       false,
       other,
       {"Authentication Canceled."},
       PalvoraError::createUSER_CANCEL_AUTHENTICATIONError(),
       0},
      {"granted, no account",
       {},
       true,
       std::nullopt,
       {"No Twitter Account integrated with this device."},
       PalvoraError::createNO_TWITTER_ACCOUNTError(),
       0},
      {"granted", {"ann_lee", "second"}, true, std::nullopt, {}, std::nullopt, 1},
  };
  // Consumer credentials are set too: built-in Twitter still takes the device path.
  auto component = std::make_shared<OAuthComponentDouble>();
  platform::setTwitterOAuthComponent(component);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps its access and profile requests apart from those of the case
    // before.
    auto accounts = builtInTwitter(c.accounts);
    auto heard = std::make_shared<RecordingReceiver>();
    LogCapture log;
    auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey("key", "secret");
    // A null view controller is accepted here, since the device path has nothing to present.
    utils->logInInBackgroundWithViewController(nullptr, heard->callback());
    EXPECT_EQ(accounts->accessRequests(),
              std::vector<std::string>{TwitterAccountsDouble::kAccountType});
    // The login must wait for the store: asking for access delivers nothing until fireAccess
    // answers.
    EXPECT_TRUE(heard->deliveries().empty());
    accounts->fireAccess(c.granted, c.storeError);
    EXPECT_EQ(log.lines(), c.log);
    auto deliveries = heard->deliveries();
    ASSERT_EQ(deliveries.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(deliveries[0].error, *c.delivered);
    }
    // In the granted case two accounts lead to one request. The test leaves it unanswered, which
    // is why that case expects no delivery.
    EXPECT_EQ(accounts->requests().size(), c.requests);
  }
  EXPECT_TRUE(component->engines().empty());
  EXPECT_EQ(transport->count(), 0u);
}

// Follows the device path to its end: access granted, profile requested for the first account,
// profile turned into a sign-in request, user delivered and token stored. No consumer credentials
// are set, as this path does not need them.
TEST_F(TwitterLoginTest, DeviceAccountProfileIsFetchedSignedAndSignsIn) {
  auto accounts = builtInTwitter({"ann_lee", "second"});
  transport->replyJson(kReply);
  auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
  utils->logInInBackgroundWithTarget(receiver, "");
  accounts->fireAccess(true);
  ASSERT_EQ(accounts->requests().size(), 1u);
  auto request = accounts->requests()[0];
  EXPECT_EQ(request->url, PALVORA_TWITTER_API_BASE_URL "/1/users/show/ann_lee.json");
  EXPECT_TRUE(request->parameters.empty());
  EXPECT_EQ(request->method, "GET");
  // The account has to be attached to the request for the platform to sign it; the address alone
  // names the user but does not authenticate the call.
  ASSERT_TRUE(request->account());
  EXPECT_EQ(request->account()->username(), "ann_lee");
  EXPECT_TRUE(request->performed());

  // The profile answer is fired from a second thread to pin down where the receiver is called: the
  // sign-in and the delivery run on the thread that brought the answer, with no switch back to the
  // one that started the login.
  std::thread platformThread([&] { request->fire(std::string(kProfile)); });
  // The id has to be read before join, because a joined std::thread reports the id that stands for
  // no thread.
  std::thread::id platformThreadId = platformThread.get_id();
  platformThread.join();
  ASSERT_EQ(transport->count(), 1u);
  EXPECT_EQ(transport->last().method, "POST");
  EXPECT_EQ(transport->last().url, kAnnUrl);
  auto deliveries = receiver->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].thread, platformThreadId);
  EXPECT_FALSE(deliveries[0].error);
  ASSERT_TRUE(deliveries[0].user);
  EXPECT_EQ(deliveries[0].user->twitterUserName(), "ann_lee");
  EXPECT_EQ(platform::credentials()->read("currentUserToken"), "tw-token");
}

// A reported request error outranks the body, so a valid profile that arrives with an error is
// still an IO error. Without an error, a missing body is an IO error as well, while an empty body
// counts as text that cannot be read. The list is valid JSON but not an object, and the 100,000
// open brackets must end in the same error despite their depth.
TEST_F(TwitterLoginTest, ProfileResponsesThatAreNotAProfileEndTheFlowWithAnError) {
  const PalvoraError timedOut("NSURLErrorDomain", -1001, "timed out");
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<PalvoraError> requestError;
    PalvoraError delivered;
  };
  const PalvoraError unreadable = PalvoraError::createJSON_GETErrorWithString("profile");
  const Case cases[] = {
      {"failed, no body", std::nullopt, timedOut, PalvoraError::createIOError()},
      {"failed, with a profile body", std::string(kProfile), timedOut,
       PalvoraError::createIOError()},
      {"no body", std::nullopt, std::nullopt, PalvoraError::createIOError()},
      {"empty body", std::string(""), std::nullopt, unreadable},
      {"an error page", std::string("<html>rate limited</html>"), std::nullopt, unreadable},
      {"a list", std::string("[1,2]"), std::nullopt, unreadable},
      {"nested 100,000 deep", std::string(100000, '['), std::nullopt, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto accounts = builtInTwitter({"ann_lee"});
    auto heard = std::make_shared<RecordingReceiver>();
    auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
    utils->logInInBackgroundWithTarget(heard, "");
    accounts->fireAccess(true);
    ASSERT_EQ(accounts->requests().size(), 1u);
    accounts->requests()[0]->fire(c.body, c.requestError);
    auto deliveries = heard->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].user);
    EXPECT_EQ(deliveries[0].error, c.delivered);
  }
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(TwitterLoginTest, AccountNameIsOnePathSegmentOfTheProfileUrl) {
  auto accounts = builtInTwitter({"../x?y=1#z"});
  auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
  utils->logInInBackgroundWithTarget(receiver, "");
  accounts->fireAccess(true);
  ASSERT_EQ(accounts->requests().size(), 1u);
  EXPECT_EQ(accounts->requests()[0]->url,
            PALVORA_TWITTER_API_BASE_URL "/1/users/show/..%2Fx%3Fy%3D1%23z.json");
}

// The first piece is the name, the second the surname, and later ones are dropped. Each blank ends
// a piece, so "Ann  Lee" gives "Ann", "" and "Lee" and the surname is empty, while " Lee" gives ""
// and "Lee". A name that is missing or not a text acts like an empty one, and both parameters are
// sent even when empty.
TEST_F(TwitterLoginTest, DisplayNameSplitsAtSingleBlanks) {
  struct Case {
    const char* name;
    nlohmann::json profile;
    std::string query;
  };
  const Case cases[] = {
      {"two words",
       {{"screen_name", "sn"}, {"name", "Ann Lee"}},
       "name=Ann&nickname=sn&surname=Lee"},
      {"three words: the third is dropped",
       {{"screen_name", "sn"}, {"name", "Ann Mary Lee"}},
       "name=Ann&nickname=sn&surname=Mary"},
      {"one word: empty surname still sent",
       {{"screen_name", "sn"}, {"name", "Ann"}},
       "name=Ann&nickname=sn&surname="},
      {"two blanks: the second piece is empty",
       {{"screen_name", "sn"}, {"name", "Ann  Lee"}},
       "name=Ann&nickname=sn&surname="},
      {"leading blank", {{"screen_name", "sn"}, {"name", " Lee"}}, "name=&nickname=sn&surname=Lee"},
      {"no name", {{"screen_name", "sn"}}, "name=&nickname=sn&surname="},
      {"empty name", {{"screen_name", "sn"}, {"name", ""}}, "name=&nickname=sn&surname="},
      {"name not a text", {{"screen_name", "sn"}, {"name", 5}}, "name=&nickname=sn&surname="},
  };
  auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
  // With no credentials this login reports its error at once. That does not disturb the test,
  // which feeds profiles in directly and looks at the requests, not at the deliveries.
  utils->logInInBackgroundWithViewController(nullptr, receiver->callback());  // stores the callback
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first lets the count below mean exactly one request for this case.
    transport->clear();
    transport->replyJson(kReply);
    utils->palvoraUserFromDictionary(c.profile);
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().url, kTwitterUrl + "&" + c.query + "&twitterId=sn");
  }
}

// The screen name is required, unlike the display name. The error names the field nickname, which
// is what the service calls it, not screen_name as in the profile.
TEST_F(TwitterLoginTest, ProfileWithoutAScreenNameIsRefusedWithoutARequest) {
  auto utils = oauthLogin();  // a login waiting for its profile
  ASSERT_TRUE(receiver->deliveries().empty());
  utils->palvoraUserFromDictionary({{"name", "Ann Lee"}});
  auto deliveries = receiver->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].error, PalvoraError::createREQUIRED_FIELDErrorWithString("nickname"));
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(TwitterLoginTest, OAuthLoginPresentsTheSignInViewOnTheTarget) {
  auto utils = oauthLogin();
  auto engines = oauth->engines();
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_TRUE(engines[0]);
  EXPECT_EQ(engines[0]->consumerKey(), "key-1");
  EXPECT_EQ(engines[0]->consumerSecret(), "secret-1");
  // The instance is its own OAuth delegate, so the events that other tests fire through the
  // component arrive at the object that holds the receiver.
  EXPECT_EQ(oauth->delegate(), utils);
  auto presented = receiver->presentations();
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].view, oauth->views().at(0));
  EXPECT_TRUE(presented[0].animated);
  EXPECT_TRUE(receiver->deliveries().empty());

  // The view controller form presents on the view controller it was given.
  auto screen = std::make_shared<RecordingReceiver>();
  // A second login on the same instance while the first is still open. The new view goes to
  // screen, and the receiver, now just the callback's owner, stays at one presentation.
  utils->logInInBackgroundWithViewController(screen, receiver->callback());
  EXPECT_EQ(screen->presentations().size(), 1u);
  EXPECT_EQ(receiver->presentations().size(), 1u);
}

// Fires each event at a login that is waiting. A successful request is logged but delivers
// nothing, because the profile is still to come. A failed one is logged in the form domain (code):
// description, here HTTP (401): Unauthorized, while the receiver gets a plain IO error without
// those details.
TEST_F(TwitterLoginTest, OAuthEvents) {
  const PalvoraError kitError("HTTP", 401, "Unauthorized");
  struct Case {
    const char* name;
    std::function<void(platform::TwitterOAuthDelegate&)> event;
    std::vector<std::string> log;
    std::optional<PalvoraError> delivered;  // nullopt: nothing is delivered
  };
  const Case cases[] = {
      {"cancelled",
       [](auto& d) { d.oauthAuthorizationCanceled(); },
       {"Authentication Canceled."},
       PalvoraError::createUSER_CANCEL_AUTHENTICATIONError()},
      {"failed",
       [](auto& d) { d.oauthAuthorizationFailed(); },
       {"Authentication Failed!"},
       PalvoraError::createIOError()},
      {"request failed",
       [&](auto& d) { d.requestFailed("req-7", kitError); },
       {"Request req-7 failed with error: HTTP (401): Unauthorized"},
       PalvoraError::createIOError()},
      {"request succeeded",
       [](auto& d) { d.requestSucceeded("req-8"); },
       {"Request req-8 succeeded"},
       std::nullopt},
      {"user information without a list",
       [](auto& d) { d.userInfoReceived(std::nullopt, "r"); },
       {},
       PalvoraError::createJSON_GETErrorWithString("profile")},
      {"user information with an empty list",
       [](auto& d) { d.userInfoReceived(nlohmann::json::array(), "r"); },
       {},
       PalvoraError::createJSON_GETErrorWithString("profile")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver = std::make_shared<RecordingReceiver>();
    auto utils = oauthLogin();
    // The capture starts after the login, so it holds just the lines the event itself writes.
    LogCapture log;
    c.event(*oauth->delegate());
    EXPECT_EQ(log.lines(), c.log);
    auto deliveries = receiver->deliveries();
    ASSERT_EQ(deliveries.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_FALSE(deliveries[0].user);
      EXPECT_EQ(deliveries[0].error, *c.delivered);
    }
  }
  EXPECT_EQ(transport->count(), 0u);
}

// Runs each way a login can end and then lets the platform go on reporting. The first outcome must
// stand: one delivery, and no sign-in request beyond those the case expects.
TEST_F(TwitterLoginTest, EveryPathDeliversExactlyOnce) {
  const PalvoraError kitError("HTTP", 401, "Unauthorized");
  const nlohmann::json profiles = nlohmann::json::array({nlohmann::json::parse(kProfile)});
  struct Case {
    const char* name;
    bool device;  // the device accounts path, else OAuth
    std::vector<std::string> accounts;
    // What the platform reports after the login started.
    std::function<void(TwitterAccountsDouble*, platform::TwitterOAuthDelegate*)> script;
    std::optional<PalvoraError> error;  // nullopt: the signed-in user arrives
    std::size_t signIns;
  };
  // These helpers build the scripts for the table. The inner lambdas capture by value because they
  // run long after the helper's own arguments are gone.
  auto access = [](bool granted, std::optional<PalvoraError> error = std::nullopt) {
    return [=](TwitterAccountsDouble* a, platform::TwitterOAuthDelegate*) {
      a->fireAccess(granted, error);
    };
  };
  auto profile = [](std::optional<std::string> body) {
    return [=](TwitterAccountsDouble* a, platform::TwitterOAuthDelegate*) {
      a->fireAccess(true);
      a->requests().at(0)->fire(body);
    };
  };
  auto oauthEvent = [](std::function<void(platform::TwitterOAuthDelegate&)> event) {
    return [=](TwitterAccountsDouble*, platform::TwitterOAuthDelegate* d) { event(*d); };
  };
  const Case cases[] = {
      {"no account on the device (code 6)",
       true,
       {"ann_lee"},
       access(true, PalvoraError("com.apple.accounts", 6, "none")),
       PalvoraError::createNO_TWITTER_ACCOUNTError(),
       0},
      {"access granted, no account listed",
       true,
       {},
       access(true),
       PalvoraError::createNO_TWITTER_ACCOUNTError(),
       0},
      {"access refused",
       true,
       {"ann_lee"},
       access(false),
       PalvoraError::createUSER_CANCEL_AUTHENTICATIONError(),
       0},
      {"profile request failed",
       true,
       {"ann_lee"},
       profile(std::nullopt),
       PalvoraError::createIOError(),
       0},
      {"profile unreadable",
       true,
       {"ann_lee"},
       profile(std::string("<html/>")),
       PalvoraError::createJSON_GETErrorWithString("profile"),
       0},
      {"device account signed in",
       true,
       {"ann_lee"},
       profile(std::string(kProfile)),
       std::nullopt,
       1},
      {"OAuth cancelled",
       false,
       {},
       oauthEvent([](auto& d) { d.oauthAuthorizationCanceled(); }),
       PalvoraError::createUSER_CANCEL_AUTHENTICATIONError(),
       0},
      {"OAuth failed",
       false,
       {},
       oauthEvent([](auto& d) { d.oauthAuthorizationFailed(); }),
       PalvoraError::createIOError(),
       0},
      {"OAuth request failed",
       false,
       {},
       oauthEvent([&](auto& d) { d.requestFailed("r", kitError); }),
       PalvoraError::createIOError(),
       0},
      {"OAuth user information without a list",
       false,
       {},
       oauthEvent([](auto& d) { d.userInfoReceived(std::nullopt, "r"); }),
       PalvoraError::createJSON_GETErrorWithString("profile"),
       0},
      {"OAuth signed in",
       false,
       {},
       oauthEvent([&](auto& d) {
         // Authorisation alone does not finish the login; it asks the engine for the profile, and
         // the list passed next is what signs the user in.
         d.oauthAuthorizedWithScreenName("ann_lee");
         d.userInfoReceived(profiles, "r");
       }),
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the class probe a device case leaves behind. With it still in place, the OAuth cases
    // would take the device path, as built-in Twitter goes before credentials.
    uninstallSocialKits();
    transport->clear();
    // A default reply answers any number of requests, so a wrongly repeated sign-in would succeed
    // and show up in the counts below.
    transport->setDefault(std::string(kReply));
    receiver = std::make_shared<RecordingReceiver>();
    std::shared_ptr<TwitterAccountsDouble> accounts;
    std::shared_ptr<PalvoraTwitterUtils> utils;
    if (c.device) {
      accounts = builtInTwitter(c.accounts);
      utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
      utils->logInInBackgroundWithTarget(receiver, "");
    } else {
      utils = oauthLogin();
    }
    c.script(accounts.get(), c.device ? nullptr : oauth->delegate().get());
    // Whatever the platform reports afterwards, the login has ended.
    if (c.device) {
      // Grants access once more, even after a refusal, and then answers each profile request again
      // with a good profile. None of this may reach the receiver.
      accounts->fireAccess(true);
      for (const auto& request : accounts->requests()) request->fire(std::string(kProfile));
    } else {
      auto delegate = oauth->delegate();
      delegate->oauthAuthorizationFailed();
      delegate->requestFailed("late", kitError);
      delegate->userInfoReceived(std::nullopt, "late");
      delegate->userInfoReceived(profiles, "late");
    }
    auto deliveries = receiver->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].error, c.error);
    // Exactly one of user and error is set: a user arrives when the case expects no error, and not
    // otherwise.
    EXPECT_EQ(static_cast<bool>(deliveries[0].user), !c.error);
    EXPECT_EQ(transport->count(), c.signIns);
  }
}

// The authorisation text goes to the credential store and the screen name to the preferences. The
// test goes through the whole OAuth sequence, from storing the data to the delivered user, and
// then searches the log and the preferences for the text.
TEST_F(TwitterLoginTest, OAuthSignInKeepsTheAuthorisationDataOnlyInTheSecureStore) {
  LogCapture log;
  auto utils = oauthLogin();
  auto delegate = oauth->delegate();
  auto engine = oauth->engines().at(0);
  delegate->storeAuthData("oauth_token=SECRET-T&oauth_token_secret=SECRET-S", "ann_lee");
  delegate->oauthAuthorizedWithScreenName("ann_lee");
  EXPECT_EQ(engine->userInformationRequests(), std::vector<std::string>{"ann_lee"});
  delegate->requestSucceeded("request-1");
  // The reply has to be scripted before the profile arrives, because userInfoReceived sends the
  // sign-in request during the call.
  transport->replyJson(kReply);
  delegate->userInfoReceived(nlohmann::json::array({nlohmann::json::parse(kProfile)}), "request-1");

  ASSERT_EQ(transport->count(), 1u);
  EXPECT_EQ(transport->last().url, kAnnUrl);
  ASSERT_EQ(receiver->deliveries().size(), 1u);
  EXPECT_TRUE(receiver->deliveries()[0].user);
  EXPECT_EQ(platform::credentials()->read("authData"),
            "oauth_token=SECRET-T&oauth_token_secret=SECRET-S");
  EXPECT_EQ(platform::preferences()->get("twitterUserName"), nlohmann::json("ann_lee"));
  EXPECT_FALSE(platform::preferences()->get("authData"));
  // Nothing written in the clear or to the log holds the secret.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
  // Reads the file on disk, not the store's own view of it, so a value written under some other
  // key would be found too.
  std::ifstream preferencesFile(dir->path() / "config" / "preferences.json");
  std::string preferencesText((std::istreambuf_iterator<char>(preferencesFile)), {});
  // Finding the screen name proves that the file exists and was read. Without this check, the next
  // one would also pass on a missing or empty file.
  EXPECT_NE(preferencesText.find("ann_lee"), std::string::npos);
  EXPECT_EQ(preferencesText.find("SECRET"), std::string::npos);
}

// Asking for cached data does more than return it: when there is some, the call also starts the
// profile fetch. Without kept data it returns nullopt and fetches nothing, which is checked both
// before storing and after logging out.
TEST_F(TwitterLoginTest, KeptAuthorisationDataStartsTheProfileFetchUntilLogout) {
  auto utils = oauthLogin(false);
  auto delegate = oauth->delegate();
  auto engine = oauth->engines().at(0);
  EXPECT_TRUE(receiver->presentations().empty());  // the component gave no view
  EXPECT_EQ(delegate->cachedAuthData("asked-for"), std::nullopt);
  EXPECT_TRUE(engine->userInformationRequests().empty());

  delegate->storeAuthData("kept-auth", "kept_name");
  EXPECT_EQ(delegate->cachedAuthData("asked-for"), "kept-auth");
  // The kept screen name is fetched, not the one the engine passed.
  EXPECT_EQ(engine->userInformationRequests(), std::vector<std::string>{"kept_name"});

  // Logging out removes the authorisation data but leaves the screen name in the preferences. The
  // name alone is not enough to start a fetch, so the request count stays at one.
  PalvoraTwitterUtils::logOut();
  EXPECT_FALSE(platform::credentials()->read("authData"));
  EXPECT_EQ(platform::preferences()->get("twitterUserName"), nlohmann::json("kept_name"));
  EXPECT_EQ(delegate->cachedAuthData("asked-for"), std::nullopt);
  EXPECT_EQ(engine->userInformationRequests().size(), 1u);
}

// Credentials are shared by all instances and read when a login starts. Constructing second
// therefore changes what first uses: its next login builds an engine with key-2, although first
// was created with key-1.
TEST_F(TwitterLoginTest, EngineAndCredentialsFollowTheLatestLoginAndConstruction) {
  auto first = oauthLogin();
  auto second = PalvoraTwitterUtils::initWithTwitterConsumerKey("key-2", "secret-2");
  first->logInInBackgroundWithTarget(receiver, "");
  auto engines = oauth->engines();
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_FALSE(engines[0]);  // the earlier engine was released
  ASSERT_TRUE(engines[1]);
  EXPECT_EQ(engines[1]->consumerKey(), "key-2");
  EXPECT_EQ(engines[1]->consumerSecret(), "secret-2");
}

// One instance can hold a target and a callback together. The target from the first login takes
// precedence, so the cancel reaches the receiver and not the callback stored by the later login.
TEST_F(TwitterLoginTest, StoredTargetHearsEvenWhenACallbackWasStoredLater) {
  auto utils = oauthLogin();
  auto other = std::make_shared<RecordingReceiver>();
  utils->logInInBackgroundWithViewController(std::make_shared<ViewDouble>(), other->callback());
  oauth->delegate()->oauthAuthorizationCanceled();
  EXPECT_EQ(receiver->deliveries().size(), 1u);
  EXPECT_TRUE(other->deliveries().empty());
}

// Each case leaves out one thing its path depends on and expects an error naming it, delivered
// before the login call returns.
TEST_F(TwitterLoginTest, MissingPlatformPiecesAreReported) {
  struct Case {
    const char* name;
    std::function<void()> install;
    std::function<void(PalvoraTwitterUtils&)> start;
    PalvoraError error;
  };
  // The start lambdas capture this pointer by reference, so they use the new receiver that the
  // loop assigns before each start. Capturing by value would keep sending the deliveries to the
  // first one.
  auto plain = std::make_shared<PlainReceiver>();
  const Case cases[] = {
      {"built-in Twitter without device accounts",
       [] {
         // Installs the probe without an account store. The credentials set in the loop do not
         // help: the login has already chosen the device path and does not fall back to OAuth.
         platform::setClassProbe(std::make_shared<ClassProbeDouble>(
             std::set<std::string>{"TWTweetComposeViewController"}));
       },
       [&](auto& u) { u.logInInBackgroundWithTarget(plain, ""); },
       PalvoraError::createNULLErrorWithString("Twitter account store")},
      {"credentials without an OAuth component", [] {},
       [&](auto& u) { u.logInInBackgroundWithTarget(plain, ""); },
       PalvoraError::createNULLErrorWithString("Twitter OAuth component")},
      {"a sign-in view and a target that is no view controller",
       [] { platform::setTwitterOAuthComponent(std::make_shared<OAuthComponentDouble>()); },
       [&](auto& u) { u.logInInBackgroundWithTarget(plain, ""); },
       PalvoraError::createNULLErrorWithString("viewController")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uninstallSocialKits();
    c.install();
    plain = std::make_shared<PlainReceiver>();
    auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey("key", "secret");
    c.start(*utils);
    auto deliveries = plain->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].user);
    EXPECT_EQ(deliveries[0].error, c.error);
  }
}

}  // namespace
}  // namespace palvora::testing
