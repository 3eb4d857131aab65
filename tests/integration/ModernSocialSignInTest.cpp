// The idiomatic API's sign-ins through the platform kits against the emulator: scripted Facebook
// and Twitter kits hand the flows a profile, and the flows sign in on the client that started
// them (its application, its stores), giving a session of that client.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "palvora/Client.h"
#include "palvora/PalvoraFacebookUtils.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraTwitterUtils.h"
#include "palvora/Session.h"
#include "support/Emulator.h"
#include "support/SocialKitDoubles.h"
#include "user/LogoutHooks.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Kind = platform::FacebookSessionState::Kind;

const Json kFacebookProfile = {{"id", "100200"},
                               {"email", "ann@example.test"},
                               {"username", "ann.lee"},
                               {"first_name", "Ann"},
                               {"last_name", "Lee"}};

class ModernSocialSignInTest : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    reset();
    // The client of the second application, with stores of its own: what its flows keep goes
    // there, and nothing reaches the default client's application or stores.
    ClientConfig config;
    config.apiKey = kOtherApiKey;
    config.serviceAddress = emulator().url();
    config.credentials = platform::makeFileCredentialStore(dir->path() / "own" / "credentials");
    config.preferences = platform::makeFilePreferencesStore(dir->path() / "own" / "preferences");
    credentials = config.credentials;
    preferences = config.preferences;
    client = std::make_unique<Client>(config);
  }
  void TearDown() override {
    reset();
    detail::setLogoutHook(nullptr);
    IntegrationTest::TearDown();
  }
  static void reset() {
    uninstallSocialKits();
    PalvoraFacebookUtils::setFacebookAppId(std::nullopt);
    PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
  }

  // The session writes as its user in the client's application, which the default client's
  // application does not see.
  void expectASessionOfTheClient(const Session& session) {
    ASSERT_TRUE(session.create("Note", Json{{"text", "mine"}}).ok());
    EXPECT_EQ(client->count(Query("Note")).value(), 1);
    EXPECT_EQ(Client::defaultClient().count(Query("Note")).value(), 0);
    EXPECT_EQ(credentials->read("currentUserToken"), session.securityToken());
    EXPECT_FALSE(platform::credentials()->read("currentUserToken"));
  }

  std::unique_ptr<Client> client;
  std::shared_ptr<platform::SecureCredentialStore> credentials;
  std::shared_ptr<platform::PreferencesStore> preferences;
};

TEST_F(ModernSocialSignInTest, FacebookKitSignInGivesASessionOfTheClient) {
  auto kit = std::make_shared<FacebookKitDouble>();
  platform::setFacebookKit(kit);

  // Without an application id the flow ends at once, the kit untouched.
  Result<Session> noId = client->signInWithFacebookKit().get();
  ASSERT_FALSE(noId.ok());
  EXPECT_EQ(noId.error(), PalvoraError::createFACEBOOK_APP_ID_EMPTYError());
  EXPECT_FALSE(kit->touched());

  PalvoraFacebookUtils::setFacebookAppId("fb-app");
  const std::vector<std::string> permissions = {"email"};
  Future<Session> pending = client->signInWithFacebookKit(permissions);
  EXPECT_FALSE(pending.ready());  // the kit has not answered yet
  kit->fireState(Kind::Open, "FBSessionStateOpen");
  kit->fireProfile(kFacebookProfile);
  Result<Session> signedIn = pending.get();
  ASSERT_TRUE(signedIn.ok()) << signedIn.error().message() << " " << signedIn.error().detail();
  const Session& ann = signedIn.value();
  EXPECT_EQ(ann.user().facebookId, "100200");
  EXPECT_EQ(ann.user().nickname, "ann.lee");
  EXPECT_TRUE(ann.user().isNewUser);
  ASSERT_EQ(kit->opens().size(), 1u);
  EXPECT_EQ(kit->opens()[0].permissions, permissions);
  EXPECT_EQ(kit->appIds().back(), "fb-app");
  expectASessionOfTheClient(ann);

  // Signing out closes the kit's session and clears the client's stored user.
  ASSERT_TRUE(ann.signOut().ok());
  EXPECT_EQ(kit->closes(), 1);
  EXPECT_FALSE(credentials->read("currentUserToken"));

  // A cancelled flow ends with the cancellation, whatever the kit says later: its service
  // sign-in is cancelled too, so nobody is signed in.
  Future<Session> cancelled = client->signInWithFacebookKit(std::nullopt, "fb-app");
  EXPECT_TRUE(cancelled.cancel());
  kit->fireState(Kind::Open, "FBSessionStateOpen");
  kit->fireProfile(kFacebookProfile);
  Result<Session> none = cancelled.get();
  EXPECT_FALSE(none.ok());
  EXPECT_TRUE(PalvoraRequestHandle::isCancellation(none.optionalError()));
  EXPECT_FALSE(credentials->read("currentUserToken"));
}

TEST_F(ModernSocialSignInTest, TwitterSignInThroughTheDeviceOrOAuthGivesASessionOfTheClient) {
  // Neither built-in Twitter nor consumer credentials: TWITTER_CONSUMER_EMPTY at once.
  Result<Session> nothing = client->signInWithTwitter(nullptr).get();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), PalvoraError::createTWITTER_CONSUMER_EMPTYError());

  // The device's account.
  platform::setClassProbe(
      std::make_shared<ClassProbeDouble>(std::set<std::string>{"TWTweetComposeViewController"}));
  auto accounts = std::make_shared<TwitterAccountsDouble>(std::vector<std::string>{"ann_lee"});
  platform::setTwitterDeviceAccounts(accounts);
  Future<Session> viaDevice = client->signInWithTwitter(nullptr);
  accounts->fireAccess(true);
  ASSERT_EQ(accounts->requests().size(), 1u);
  accounts->requests()[0]->fire(R"({"screen_name":"ann_lee","name":"Ann Lee"})");
  Result<Session> first = viaDevice.get();
  ASSERT_TRUE(first.ok()) << first.error().message() << " " << first.error().detail();
  EXPECT_EQ(first.value().user().twitterUserName, "ann_lee");
  EXPECT_TRUE(first.value().user().isNewUser);
  expectASessionOfTheClient(first.value());

  // OAuth: the flow lives on while the component holds it only weakly, keeps its
  // authorisation data in the client's stores, and reaches the same account.
  uninstallSocialKits();
  auto oauth = std::make_shared<OAuthComponentDouble>(false);
  platform::setTwitterOAuthComponent(oauth);
  PalvoraTwitterUtils::initWithTwitterConsumerKey("consumer-key", "consumer-secret");
  Future<Session> viaOAuth = client->signInWithTwitter(std::make_shared<RecordingReceiver>());
  std::shared_ptr<platform::TwitterOAuthDelegate> delegate = oauth->delegate();
  ASSERT_TRUE(delegate);
  delegate->storeAuthData("oauth_token=t&oauth_token_secret=s", "ann_lee");
  EXPECT_EQ(credentials->read("authData"), "oauth_token=t&oauth_token_secret=s");
  EXPECT_EQ(preferences->get("twitterUserName"), Json("ann_lee"));
  EXPECT_FALSE(platform::credentials()->read("authData"));
  EXPECT_EQ(oauth->engines().at(0)->consumerKey(), "consumer-key");
  delegate->userInfoReceived(Json::array({{{"screen_name", "ann_lee"}, {"name", "Ann Lee"}}}),
                             "request-1");
  delegate.reset();
  Result<Session> again = viaOAuth.get();
  ASSERT_TRUE(again.ok()) << again.error().message() << " " << again.error().detail();
  EXPECT_FALSE(again.value().user().isNewUser);
  EXPECT_EQ(again.value().user().nickname, "ann_lee");

  // Once it has delivered, the flow is let go (on a worker thread).
  for (int i = 0; i < 3000 && oauth->delegate(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(oauth->delegate());

  // Signing the session out removes the kept authorisation data from the client's stores.
  ASSERT_TRUE(again.value().signOut().ok());
  EXPECT_FALSE(credentials->read("authData"));
  EXPECT_FALSE(credentials->read("currentUserToken"));
}

}  // namespace
}  // namespace palvora::testing
