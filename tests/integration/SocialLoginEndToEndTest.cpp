// Facebook and Twitter sign-in end to end: scripted kits hand the flows a profile, and the
// flows sign in against the emulator, creating the account on first use and finding it again.
#include <map>
#include <string>
#include <vector>

#include "palvora/PalvoraFacebookUtils.h"
#include "palvora/PalvoraTwitterUtils.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "support/Emulator.h"
#include "support/SocialKitDoubles.h"
#include "user/LogoutHooks.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Kind = platform::FacebookSessionState::Kind;

// The kits, the app id, the consumer key and the logout hook are set through static or free
// functions, so they outlive a test unless they are reset. Each test installs a scripted kit,
// fires its callbacks by hand, and then checks both the user that was delivered and the requests
// the emulator logged.
class SocialLoginEndToEndTest : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    uninstallSocialKits();
    PalvoraFacebookUtils::setFacebookAppId(std::nullopt);
    PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
  }
  void TearDown() override {
    uninstallSocialKits();
    PalvoraFacebookUtils::setFacebookAppId(std::nullopt);
    PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
    // SetUp does not clear the hook, so it must be dropped here, or a hook set during one test
    // could still run at a logout in the next.
    detail::setLogoutHook(nullptr);
    IntegrationTest::TearDown();
  }

  // The decoded query parameters (without the client's own) of each request to `url`.
  std::vector<std::map<std::string, std::string>> sentTo(const char* url) const {
    std::vector<std::map<std::string, std::string>> out;
    const std::string path = emulatorPath(url);
    for (const Json& line : requestLog()) {
      std::string target = line.value("target", "");
      // With no '?' in the target, find() gives npos and the whole target is compared. "/a/b?x=1"
      // is compared as "/a/b", so a longer path that merely starts with `path` does not match.
      if (target.compare(0, target.find('?'), path) != 0) continue;
      std::map<std::string, std::string> parameters;
      for (const auto& [key, value] : queryPairs(target)) {
        if (key != "st" && key != "sdk" && key != "sdkVersion")
          parameters[key] = percentDecode(value);
      }
      out.push_back(parameters);
    }
    return out;
  }

  // A missing delivery gives null and a surplus one only records a failure, so callers still have
  // to assert the result before using it. The error's message is read only when the expectation
  // fails, which is when an error is present.
  static std::shared_ptr<PalvoraUser> onlyUser(const RecordingReceiver& receiver) {
    auto deliveries = receiver.deliveries();
    EXPECT_EQ(deliveries.size(), 1u);
    if (deliveries.empty()) return nullptr;
    EXPECT_FALSE(deliveries[0].error) << deliveries[0].error->message();
    return deliveries[0].user;
  }
};

// Both rounds fire the same profile, so the only thing that differs is what the emulator remembers
// from the first.
TEST_F(SocialLoginEndToEndTest, FacebookSignInCreatesTheAccountThenFindsIt) {
  auto kit = std::make_shared<FacebookKitDouble>();
  platform::setFacebookKit(kit);
  PalvoraFacebookUtils::setFacebookAppId("fb-app");
  const Json profile = {{"id", "100200"},
                        {"email", "ann@example.test"},
                        {"username", "ann.lee"},
                        {"first_name", "Ann"},
                        {"last_name", "Lee"}};

  std::vector<std::shared_ptr<PalvoraUser>> users;
  for (int i = 0; i < 2; ++i) {
    // A fresh receiver each round keeps the count of one delivery per sign-in.
    auto receiver = std::make_shared<RecordingReceiver>();
    PalvoraFacebookUtils::logInInBackgroundWithTarget(receiver, "anything:");
    kit->fireState(Kind::Open, "FBSessionStateOpen");
    kit->fireProfile(profile);
    users.push_back(onlyUser(*receiver));
    ASSERT_TRUE(users.back());
  }
  // The profile's "username" becomes the nickname, "id" the facebookId, and the first and last
  // names become name and surname.
  const std::map<std::string, std::string> expected = {{"nickname", "ann.lee"},
                                                       {"facebookId", "100200"},
                                                       {"email", "ann@example.test"},
                                                       {"name", "Ann"},
                                                       {"surname", "Lee"}};
  // The two requests are identical: the client does not say whether the account is new, and the
  // service decides that. Comparing whole maps also catches any extra parameter.
  EXPECT_EQ(sentTo(UC_REST_FACEBOOK_LOGIN),
            (std::vector<std::map<std::string, std::string>>{expected, expected}));
  EXPECT_TRUE(users[0]->isNewUser());
  EXPECT_FALSE(users[1]->isNewUser());
  EXPECT_EQ(users[1]->facebookId(), "100200");
  EXPECT_EQ(users[1]->email(), "ann@example.test");
  auto current = PalvoraUser::getCurrentUser();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->nickname(), "ann.lee");

  // The user token the emulator issued is stored, not the API key.
  auto token = platform::credentials()->read("currentUserToken");
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->empty());
  EXPECT_NE(*token, kApiKey);

  PalvoraFacebookUtils::logOut();
  EXPECT_FALSE(PalvoraUser::getCurrentUser());
  // The count covers the whole test, so neither sign-in closed the session by itself.
  EXPECT_EQ(kit->closes(), 1);
}

// The two routes share nothing but the screen name, which is what ties them to one account.
TEST_F(SocialLoginEndToEndTest, TwitterDeviceAndOAuthSignInsReachTheSameAccount) {
  // First sign-in through the device's account.
  platform::setClassProbe(
      std::make_shared<ClassProbeDouble>(std::set<std::string>{"TWTweetComposeViewController"}));
  auto accounts = std::make_shared<TwitterAccountsDouble>(std::vector<std::string>{"ann_lee"});
  platform::setTwitterDeviceAccounts(accounts);
  auto device = std::make_shared<RecordingReceiver>();
  auto utils = PalvoraTwitterUtils::initWithTwitterConsumerKey(std::nullopt, std::nullopt);
  utils->logInInBackgroundWithTarget(device, "");
  // Access has to be granted before there is a profile request to answer.
  accounts->fireAccess(true);
  ASSERT_EQ(accounts->requests().size(), 1u);
  accounts->requests()[0]->fire(R"({"screen_name":"ann_lee","name":"Ann"})");
  auto first = onlyUser(*device);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isNewUser());
  // The Twitter profile holds no e-mail address, so the account gets a generated one.
  EXPECT_TRUE(first->isGeneratedMail());
  EXPECT_EQ(first->twitterUserName(), "ann_lee");

  // Then through OAuth, with authorisation data kept from an earlier sign-in.
  uninstallSocialKits();
  auto oauth = std::make_shared<OAuthComponentDouble>(false);
  platform::setTwitterOAuthComponent(oauth);
  auto second = std::make_shared<RecordingReceiver>();
  utils = PalvoraTwitterUtils::initWithTwitterConsumerKey("consumer-key", "consumer-secret");
  utils->logInInBackgroundWithTarget(second, "");
  auto delegate = oauth->delegate();
  ASSERT_TRUE(delegate);
  // The data is stored under the screen name and read back under it. By then the engine has been
  // asked for that user's information exactly once.
  delegate->storeAuthData("oauth_token=t&oauth_token_secret=s", "ann_lee");
  ASSERT_TRUE(delegate->cachedAuthData("ann_lee"));
  EXPECT_EQ(oauth->engines().at(0)->userInformationRequests(), std::vector<std::string>{"ann_lee"});
  // The two spaces after "Ann" are deliberate: the request log below shows the name "Ann" with an
  // empty surname, so "Lee Jr" is not sent.
  delegate->userInfoReceived(Json::array({{{"screen_name", "ann_lee"}, {"name", "Ann  Lee Jr"}}}),
                             "request-1");
  auto again = onlyUser(*second);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isNewUser());
  EXPECT_EQ(again->nickname(), "ann_lee");

  // The screen name is both the id and the nickname; no e-mail or password is sent, and an
  // empty surname is still sent.
  EXPECT_EQ(
      sentTo(UC_REST_TWITTER_LOGIN),
      (std::vector<std::map<std::string, std::string>>{
          {{"nickname", "ann_lee"}, {"twitterId", "ann_lee"}, {"name", "Ann"}, {"surname", ""}},
          {{"nickname", "ann_lee"}, {"twitterId", "ann_lee"}, {"name", "Ann"}, {"surname", ""}},
      }));

  PalvoraTwitterUtils::logOut();
  EXPECT_FALSE(platform::credentials()->read("authData"));
  // This is the same delegate object that returned the data before the logout, so logging out
  // clears what it can see as well as the stored credential.
  EXPECT_FALSE(delegate->cachedAuthData("ann_lee"));
}

}  // namespace
}  // namespace palvora::testing
