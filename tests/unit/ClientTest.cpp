// URL composition, escaping, the token switch and the exact requests of each sender.
#include <gtest/gtest.h>

#include <string>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::testing::RecordedRequest;

const std::string kSuffix = "&sdk=ios&sdkVersion=v.1.1.0";

class ClientTest : public palvora::testing::UnitTest {
 protected:
  std::shared_ptr<PalvoraClient> client = PalvoraClient::sharedInstance();

  void saveUserToken(const std::string& token) {
    palvora::platform::credentials()->put("currentUserToken", token);
  }
};

struct EscapeCase {
  const char* input;
  const char* escaped;
};

TEST(ParameterEscaping, MatchesTheServiceForm) {
  const EscapeCase cases[] = {
      {"a b", "a%20b"},
      {"x:y/z", "x%3Ay%2Fz"},
      {"it's", "it's"},
      {"right\xE2\x80\x99quote", "right%E2%80%99quote"},
      {"50%", "50%25"},
      {"1+1=2", "1%2B1%3D2"},
      {"~tilde-dot._", "~tilde-dot._"},
      {"\xC3\xBC", "%C3%BC"},
      {"{\"k\":\"v\"}", "%7B%22k%22%3A%22v%22%7D"},
      {"?#[]@!$&()*,;", "%3F%23%5B%5D%40%21%24%26%28%29%2A%2C%3B"},
      {"\n\t", "%0A%09"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalvoraClient::escapeParameterValue(c.input), c.escaped) << c.input;
  }
}

TEST_F(ClientTest, TokenUrlCarriesTokenSuffixAndEscapedParameters) {
  EXPECT_EQ(client->URLWithBaseString("B", {{"contentName", "a b"}}),
            "B?st=test-api-key" + kSuffix + "&contentName=a%20b");
  EXPECT_EQ(client->URLWithBaseString("B"), "B?st=test-api-key" + kSuffix);
  // The builder appends "?st=" whatever the base holds.
  EXPECT_EQ(client->URLWithBaseString("B?x=1"), "B?x=1?st=test-api-key" + kSuffix);
  // Equal maps compose equal URLs (the URL is the cache key).
  EXPECT_EQ(client->URLWithBaseString("B", {{"b", "2"}, {"a", "1"}}),
            "B?st=test-api-key" + kSuffix + "&a=1&b=2");
  EXPECT_EQ(client->addSDKParameters(), kSuffix);
}

TEST_F(ClientTest, TokenSwitchReachesBothBuildersUntilFinish) {
  saveUserToken("user-token");
  PalvoraClient::setLoggedUserSecurityToken();
  EXPECT_EQ(client->URLWithBaseString("B"), "B?st=user-token" + kSuffix);
  EXPECT_EQ(client->URLAPIKEYWithBaseString("B"), "B?apiKey=user-token" + kSuffix);
  PalvoraClient::finish();
  EXPECT_EQ(client->URLAPIKEYWithBaseString("B"), "B?apiKey=test-api-key" + kSuffix);
  EXPECT_EQ(PalvoraClient::getApiKey(), "test-api-key");
}

TEST_F(ClientTest, NoSavedUserTokenKeepsTheCurrentToken) {
  PalvoraClient::setLoggedUserSecurityToken();
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "test-api-key");
}

TEST_F(ClientTest, InitAgainReplacesKeyAndToken) {
  saveUserToken("user-token");
  PalvoraClient::setLoggedUserSecurityToken();
  PalvoraClient::initWithApiKey("other-key");
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "other-key");
  EXPECT_EQ(PalvoraClient::getApiKey(), "other-key");
}

TEST_F(ClientTest, GetSenderJoinsTokenWithQuestionMarkOrAmpersand) {
  transport->setDefault("{}");
  client->sendHttpGETWithUrlString("http://h/get?path=/a");
  client->sendHttpGETWithUrlString("http://h/plain");
  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://h/get?path=/a&st=test-api-key" + kSuffix);
  EXPECT_EQ(requests[1].url, "http://h/plain?st=test-api-key" + kSuffix);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_FALSE(r.body.has_value());
  }
}

TEST_F(ClientTest, GetSenderEscapesOnlyCharactersIllegalInUrls) {
  transport->setDefault("{}");
  client->sendHttpGETWithUrlString("http://h/get?path=/a b\"<>\\^`{|}\xC3\xBC&x=/:'");
  EXPECT_EQ(transport->last().url,
            "http://h/get?path=/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%C3%BC"
            "&x=/:'&st=test-api-key" +
                kSuffix);
}

TEST_F(ClientTest, PostAndGeneralSendersCarryParametersInTheQuery) {
  transport->setDefault("{}");
  client->sendHttpPostWithUrlString("http://h/post", {{"k", "a&b"}});
  client->sendWithUrl("http://h/any", {{"k", "v"}}, "GET", false);
  client->sendAPIKEYWithUrl("http://h/key", {}, "POST", false);
  auto r = transport->requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].url, "http://h/post?st=test-api-key" + kSuffix + "&k=a%26b");
  EXPECT_FALSE(r[0].body.has_value());
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].url, "http://h/any?st=test-api-key" + kSuffix + "&k=v");
  EXPECT_EQ(r[2].url, "http://h/key?apiKey=test-api-key" + kSuffix);
  for (const auto& request : r) EXPECT_EQ(request.contentType, "application/json");
}

TEST_F(ClientTest, RpcBodyUsesTheSingleQuotedOuterForm) {
  transport->setDefault("{}");
  client->sendForOpenSocialWithUrl(UC_REST_RPC, "site.login", nlohmann::json::object(), "POST");
  client->sendForOpenSocialWithUrl(UC_REST_RPC, "site.activateUser", {{"email", "\xC3\xBC@x/y"}},
                                   "POST");
  auto r = transport->requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].url, std::string(UC_REST_RPC) + "?st=test-api-key" + kSuffix);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].body, "{'method':'site.login','params':{}}");
  EXPECT_EQ(r[1].body, "{'method':'site.activateUser','params':{\"email\":\"\xC3\xBC@x/y\"}}");
}

TEST_F(ClientTest, RpcWithUnwritableParametersFailsWithoutSending) {
  std::optional<PalvoraError> error;
  auto body = client->sendForOpenSocialWithUrl(
      UC_REST_RPC, "site.login", {{"email", std::string("\xFF\xFE")}}, "POST", &error);
  EXPECT_FALSE(body.has_value());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "JSON_PUT_EXCEPTION");
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(ClientTest, UploadSendsOneFilePartAndLeavesTheErrorAlone) {
  transport->reply("{\"uploadKey\":\"k\"}");
  transport->fail();
  std::vector<std::uint8_t> photo = {0xFF, 0xD8, 0x00, 0xFF};
  std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
  auto ok = client->sendWithHttpBoddy(photo, "http://h/up",
                                      {{"uploadType_site_domain", "image_s_d"}}, "GET", &error);
  auto failed = client->sendWithHttpBoddy(photo, "http://h/up", {}, "POST", &error);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(error, PalvoraError::createINVALID_REQUESTError());
  auto r = transport->requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, RecordedRequest::Kind::Multipart);
  EXPECT_EQ(r[0].url,
            "http://h/up?st=test-api-key" + kSuffix + "&uploadType_site_domain=image_s_d");
  ASSERT_TRUE(r[0].file.has_value());
  EXPECT_EQ(r[0].file->fieldName, "Filedata");
  EXPECT_EQ(r[0].file->fileName, "file.jpg");
  EXPECT_EQ(r[0].file->contentType, "image/jpeg");
  EXPECT_EQ(r[0].file->content, photo);
}

TEST_F(ClientTest, TransportFailureGivesIoErrorAndSuccessClearsIt) {
  std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
  transport->fail();
  EXPECT_FALSE(client->sendHttpPostWithUrlString("http://h/p", {}, &error).has_value());
  EXPECT_EQ(error, PalvoraError::createIOError());
  transport->reply("");
  auto empty = client->sendHttpGETWithUrlString("http://h/g", &error);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(error.has_value());
}

TEST_F(ClientTest, InstanceCacheTypeIsStoredOnlyAndSharedInstanceIsOne) {
  EXPECT_EQ(PalvoraClient::sharedInstance(), client);
  client->setInstanceCacheType(3);
  EXPECT_EQ(client->cacheType(), 3);
  EXPECT_EQ(PalvoraClient::classCacheType(), 0);
  client->setInstanceCacheType(0);
}

}  // namespace
