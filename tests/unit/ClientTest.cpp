// URL composition, escaping, the token switch and the exact requests of each sender.
#include <gtest/gtest.h>

#include <string>

#include "core/ClientState.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/System.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::testing::RecordedRequest;

// Expected URLs put this text directly after the token and before the caller's parameters. It
// opens with an ampersand, so it can only follow a query that has already begun. The last test
// spells the same values out in its expected detail, so a new version string must be changed there
// too.
const std::string kSuffix = "&sdk=ios&sdkVersion=v.1.1.0";

class ClientTest : public palvora::testing::UnitTest {
 protected:
  // One object serves the whole process, so a setting made on it outlives the test unless
  // something puts it back.
  std::shared_ptr<PalvoraClient> client = PalvoraClient::sharedInstance();

  // Stores the token under the key that setLoggedUserSecurityToken looks up, so it has to run
  // before that call to have an effect.
  void saveUserToken(const std::string& token) {
    palvora::platform::credentials()->put("currentUserToken", token);
  }
};

struct EscapeCase {
  const char* input;
  const char* escaped;
};

// Escaping works byte by byte: ü is the two UTF-8 bytes C3 BC and becomes %C3%BC, with upper-case
// hex digits. A space gives %20 and a plus sign gives %2B, so the two cannot be confused. Among
// the punctuation tried here, only the apostrophe, tilde, hyphen, dot and underscore stay as they
// are.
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

// Both builders read the same current token. The one named for the API key differs only in its
// parameter name, so after the switch it sends the user token under apiKey.
TEST_F(ClientTest, TokenSwitchReachesBothBuildersUntilFinish) {
  saveUserToken("user-token");
  PalvoraClient::setLoggedUserSecurityToken();
  EXPECT_EQ(client->URLWithBaseString("B"), "B?st=user-token" + kSuffix);
  EXPECT_EQ(client->URLAPIKEYWithBaseString("B"), "B?apiKey=user-token" + kSuffix);
  // The finish call puts the API key back as the current token without a new initWithApiKey.
  PalvoraClient::finish();
  EXPECT_EQ(client->URLAPIKEYWithBaseString("B"), "B?apiKey=test-api-key" + kSuffix);
  EXPECT_EQ(PalvoraClient::getApiKey(), "test-api-key");
}

// With no stored token the switch leaves the current one in force instead of emptying it, so
// requests still carry the API key.
TEST_F(ClientTest, NoSavedUserTokenKeepsTheCurrentToken) {
  PalvoraClient::setLoggedUserSecurityToken();
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "test-api-key");
}

TEST_F(ClientTest, InitAgainReplacesKeyAndToken) {
  saveUserToken("user-token");
  PalvoraClient::setLoggedUserSecurityToken();
  // This runs while the user token is in force, so the checks below show that initialising drops
  // the switch as well as replacing the key.
  PalvoraClient::initWithApiKey("other-key");
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "other-key");
  EXPECT_EQ(PalvoraClient::getApiKey(), "other-key");
}

// This sender takes a finished URL, which may already hold a query, so it looks for a question
// mark before it adds the token. URLWithBaseString makes no such check and puts "?st=" after any
// base.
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

// The sender sees only a whole URL and cannot tell a separator from a character inside a value. It
// therefore leaves slash, colon, apostrophe, ampersand and equals sign alone and escapes the
// blank, the quote and the other characters a URL may not hold. A caller whose value contains an
// ampersand must escape it beforehand.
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
  // The ampersand inside the value must arrive as %26, otherwise the service would read "b" as a
  // parameter of its own.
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

// The outer object is quoted with apostrophes, which JSON does not allow, so the body is compared
// as text and not parsed. Only the params part is ordinary JSON, with the slash and the UTF-8
// bytes written unescaped.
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

// The bytes FF FE are not valid UTF-8, so the parameters cannot be written as JSON. The failure
// has to come back as an error value, and before the transport is reached, hence the count of
// zero.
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
  // The scripted outcomes are used up in order: the first upload gets this reply and the second
  // one fails.
  transport->reply("{\"uploadKey\":\"k\"}");
  transport->fail();
  // The zero byte in the middle would cut the content short if it were handled as a C string
  // anywhere on the way.
  std::vector<std::uint8_t> photo = {0xFF, 0xD8, 0x00, 0xFF};
  // The error starts out filled so that both directions show: the successful upload must not clear
  // it, and the failed one must not overwrite it. A caller of this sender learns of a failure from
  // the missing result alone.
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

// Unlike the upload, these senders own the error argument: a failure replaces what it held, and a
// success empties it.
TEST_F(ClientTest, TransportFailureGivesIoErrorAndSuccessClearsIt) {
  std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
  transport->fail();
  EXPECT_FALSE(client->sendHttpPostWithUrlString("http://h/p", {}, &error).has_value());
  EXPECT_EQ(error, PalvoraError::createIOError());
  // An empty reply still counts as a reply. The result holds an empty string, which differs from
  // the absent result of a failed transport.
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
  // The instance is shared, so the value is put back for the tests that follow.
  client->setInstanceCacheType(0);
}

// The service address in force replaces the build-time one in every composed URL; other
// URLs stay as they are, and the public constants keep their build-time text.
TEST_F(ClientTest, RuntimeServiceAddressReplacesTheBuildTimeOne) {
  const std::string base = PALVORA_SERVICE_BASE_URL;
  // The trailing slash is dropped when the address is stored. The endpoint paths bring their own,
  // so keeping it would give a double slash in each URL.
  PalvoraClient::setServiceBaseUrl("http://127.0.0.1:9123/");
  EXPECT_EQ(PalvoraClient::serviceBaseUrl(), "http://127.0.0.1:9123");
  transport->setDefault(R"({"entry":[]})");
  client->sendWithUrl(UC_SEARCH_CONTENT_URL, {}, "POST", false);
  client->sendHttpGETWithUrlString(std::string(UC_GET_CONTENT_URL) + "path=/a");
  client->sendWithUrl("http://elsewhere.example/x", {}, "POST", false);
  auto r = transport->requests();
  ASSERT_EQ(r.size(), 3u);
  // Cutting the build-time base off the constant leaves the endpoint path, which must follow the
  // new address unchanged.
  EXPECT_EQ(r[0].url, "http://127.0.0.1:9123" +
                          std::string(UC_SEARCH_CONTENT_URL).substr(base.size()) +
                          "?st=test-api-key" + kSuffix);
  // This constant already opens the query, so the path parameter follows it directly and the token
  // is joined with an ampersand.
  EXPECT_EQ(r[1].url, "http://127.0.0.1:9123" +
                          std::string(UC_GET_CONTENT_URL).substr(base.size()) +
                          "path=/a&st=test-api-key" + kSuffix);
  EXPECT_EQ(r[2].url, "http://elsewhere.example/x?st=test-api-key" + kSuffix);
  // Searching backwards from position zero can match only at the start, so this checks that the
  // constant still begins with the build-time base.
  EXPECT_EQ(std::string(UC_SEARCH_CONTENT_URL).rfind(base, 0), 0u);
}

// A malformed address is an INVALID_URL error on the first request: nothing is sent.
TEST_F(ClientTest, AMalformedServiceAddressFailsEachRequestWithInvalidUrl) {
  // Each address breaks one rule: no scheme, a scheme other than http, a path after the host, a
  // port above 65535, no host, a blank in the host, user information, and an IPv6 bracket left
  // open.
  for (const char* address : {"127.0.0.1:8765", "ftp://h", "http://h/path", "http://h:99999",
                              "http://", "http://a b", "http://user@h", "http://[::1"}) {
    SCOPED_TRACE(address);
    PalvoraClient::setServiceBaseUrl(address);
    std::optional<PalvoraError> error;
    EXPECT_FALSE(client->sendWithUrl(UC_SEARCH_CONTENT_URL, {}, "POST", false, &error));
    // The error carries the address exactly as it was set, so the application can see which value
    // was refused.
    EXPECT_EQ(error, PalvoraError::createINVALID_URLErrorWithString(std::string(address)));
  }
  EXPECT_EQ(transport->count(), 0u);
}

// PALVORA_EMULATOR_URL is honoured when initWithApiKey runs, only for a loopback host, and an
// address the application set wins over it.
TEST_F(ClientTest, EmulatorAddressFromTheEnvironmentIsHonouredOnlyForLoopback) {
  struct Case {
    const char* value;
    bool honoured;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", true},         {"http://127.9.8.7:9000", true},
      {"http://localhost:9000", true},         {"http://[::1]:9000", true},
      {"https://api.example.com", false},      {"http://10.0.0.1:9000", false},
      {"http://127.0.0.1.example.com", false}, {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // An address kept from the previous case would otherwise decide this one, so it is dropped
    // before the variable is set and read again.
    palvora::detail::forgetServiceAddress();
    palvora::testing::setEnvironment("PALVORA_EMULATOR_URL", c.value);
    PalvoraClient::initWithApiKey(kApiKey);
    EXPECT_EQ(PalvoraClient::serviceBaseUrl(),
              c.honoured ? std::string(c.value) : std::string(PALVORA_SERVICE_BASE_URL));
  }
  palvora::detail::forgetServiceAddress();
  // The address is set before the variable and before the initialisation, so the check shows that
  // a later initialisation does not override it.
  PalvoraClient::setServiceBaseUrl("http://127.0.0.1:7000");
  palvora::testing::setEnvironment("PALVORA_EMULATOR_URL", "http://127.0.0.1:9000");
  PalvoraClient::initWithApiKey(kApiKey);
  EXPECT_EQ(PalvoraClient::serviceBaseUrl(), "http://127.0.0.1:7000");
  // The environment belongs to the whole process, so the value must not stay behind for other
  // tests.
  palvora::testing::setEnvironment("PALVORA_EMULATOR_URL", nullptr);
}

// A request carries the token current when it was built: switching afterwards changes only
// requests built afterwards; a refusal's detail never shows a secret.
TEST_F(ClientTest, TheDetailOfAFailureHidesSecrets) {
  transport->fail();
  std::optional<PalvoraError> error;
  // Parameters are sent in key order, which is why the expected detail shows email before password
  // although they are given the other way round.
  client->sendWithUrl("http://h/login", {{"password", "hunter2"}, {"email", "a@b"}}, "POST", false,
                      &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->detail().find("hunter2"), std::string::npos) << error->detail();
  EXPECT_EQ(error->detail().find("test-api-key"), std::string::npos) << error->detail();
  // The detail keeps the method, the address and harmless values in their escaped form, so a
  // failure can still be traced, while the token and the password become asterisks.
  EXPECT_NE(error->detail().find("POST http://h/login?st=***&sdk=ios&sdkVersion=v.1.1.0"
                                 "&email=a%40b&password=***"),
            std::string::npos)
      << error->detail();
}

}  // namespace
