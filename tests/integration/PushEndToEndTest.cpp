// Push notifications end to end against the emulator: registration both ways, device
// details and groups, sends to each platform and to groups, the recorded sends, and the
// failure paths over a real socket.
#include <chrono>
#include <set>
#include <string>

#include "palvora/palvora.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Groups = std::vector<std::string>;
using std::chrono::system_clock;

// Put into the error before a call, so that a call that never touches it is noticed: success has
// to clear it to nullopt and failure has to replace it with the I/O error.
const PalvoraError kSentinel = PalvoraError::createINVALID_REQUESTError();

// Reaches the emulator in three ways: through the library under test, through admin calls for
// Android registrations and recorded sends, and through raw requests.
class PushEndToEndTest : public IntegrationTest {
 protected:
  LogCapture log;  // device-detail registrations log the service's message

  // Static so that the lambdas without captures in LostRepliesBecomeIoErrors can call it.
  static PalvoraDeviceDetail device(const std::string& token, std::optional<Groups> groups) {
    PalvoraDeviceDetail d;
    d.setToken(token);
    d.setDeviceGroupList(std::move(groups));
    return d;
  }

  // A failed ASSERT here returns from this helper only; the test that called it runs on.
  void registerIos(const std::string& token, std::optional<Groups> groups = std::nullopt) {
    std::optional<PalvoraError> error = kSentinel;
    PalvoraPushService::registerWithPalvoraDeviceDetail(device(token, std::move(groups)), &error);
    ASSERT_EQ(error, std::nullopt) << token;
  }

  // Groups travel as JSON text inside one parameter, such as ["beta"], or [] for none. A reply
  // without a code reads as 0 and so fails the check.
  void registerAndroid(const std::string& token, const Groups& groups) {
    Json reply = emulator().admin(
        "push/registerDevice",
        {{MC_PUSH_REG_ID, token}, {MC_PUSH_DEVICE_GROUPS, Json(groups).dump()}}, kApiKey);
    ASSERT_EQ(reply.value(MC_CODE, 0), 1000) << reply.dump();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A reply with no
  // result gives an empty array, so the code check is what tells a failed call from an empty list.
  Json recordedSends() {
    Json reply = emulator().admin("push/sends", {}, kApiKey);
    EXPECT_EQ(reply.value(MC_CODE, 0), 1000) << reply.dump();
    return reply.value(MC_RESULT, Json::array());
  }

  // A request the library would not make, sent through the installed transport.
  Json rawPost(const std::string& url) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.contentType = "application/json";
    return palvora::testing::sendRaw(emulator().url(), request);
  }
};

TEST_F(PushEndToEndTest, TokenRegistrationBothWays) {
  std::optional<PalvoraError> error = kSentinel;
  // The token is given in angle brackets with a space inside; the lookup below finds it without
  // either, as "0a1b2c3d".
  PalvoraPushService::registerWithToken("<0a1b 2c3d>", &error);
  EXPECT_EQ(error, std::nullopt);

  auto detail = PalvoraDeviceDetail::getDeviceDetailWithToken("0a1b2c3d", &error);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(detail->token(), "0a1b2c3d");
  EXPECT_EQ(detail->channel(), "ios");
  EXPECT_EQ(detail->deviceGroupList(), Groups{});

  PalvoraPushService::unRegisterWithToken("0a1b2c3d", &error);
  EXPECT_EQ(error, std::nullopt);
  // A token that is not registered gives both a null detail and the I/O error.
  EXPECT_EQ(PalvoraDeviceDetail::getDeviceDetailWithToken("0a1b2c3d", &error), nullptr);
  EXPECT_EQ(error, PalvoraError::createIOError());

  // A second unregistration finds nothing to remove.
  error.reset();
  // The error was reset first because the lookup above left this same I/O error in it, and a call
  // that did nothing would otherwise seem to pass.
  PalvoraPushService::unRegisterWithToken("0a1b2c3d", &error);
  EXPECT_EQ(error, PalvoraError::createIOError());
}

TEST_F(PushEndToEndTest, TokenRegistrationUnderAUserToken) {
  // The user token is in the credential store before the client is told to use it, and the
  // registration runs between that and finish().
  platform::credentials()->put("currentUserToken", userToken("push-user"));
  PalvoraClient::setLoggedUserSecurityToken();
  std::optional<PalvoraError> error = kSentinel;
  PalvoraPushService::registerWithToken("usertoken1", &error);
  EXPECT_EQ(error, std::nullopt);
  PalvoraClient::finish();
  EXPECT_NE(PalvoraDeviceDetail::getDeviceDetailWithToken("usertoken1"), nullptr);
}

TEST_F(PushEndToEndTest, SecondStMustBelongToTheApplication) {
  // The URL already has one st with the application's key and ends in an open second one, so each
  // call below differs only in what it appends.
  const std::string base = std::string(URL_REGISTER) + "?st=" + kApiKey +
                           "&sdk=ios&sdkVersion=v.1.1.0&regId=raw1&type=ios&st=";
  // The key of another application gets the same code as a string that is no token at all.
  EXPECT_EQ(rawPost(base + kOtherApiKey).value(MC_CODE, 0), 1003);
  EXPECT_EQ(rawPost(base + "not-a-token").value(MC_CODE, 0), 1003);
  EXPECT_EQ(PalvoraDeviceDetail::getDeviceDetailWithToken("raw1"), nullptr);
  EXPECT_EQ(rawPost(base + kApiKey).value(MC_CODE, 0), 1000);
  // The same URL with the right second st registers the device, so the refusals above were due to
  // that value alone.
  EXPECT_NE(PalvoraDeviceDetail::getDeviceDetailWithToken("raw1"), nullptr);
}

TEST_F(PushEndToEndTest, DeviceDetailRegistrationWithGroups) {
  // The window is a second wider at each end, which leaves room for a registration date cut to
  // whole seconds: 10.9 cut to 10 is still later than 9.9.
  const auto before = system_clock::now() - std::chrono::seconds(1);
  registerIos("<dev 1>", Groups{"beta", "all"});
  registerIos("dev2", Groups{"all", "gamma"});
  EXPECT_EQ(log.lines().back(), "result; device registered");
  const auto after = system_clock::now() + std::chrono::seconds(1);

  std::optional<PalvoraError> error = kSentinel;
  // The groups come back in order of first use and without repeats: "beta" and "all" from the
  // first device, then only "gamma" from the second.
  EXPECT_EQ(PalvoraPushService::getPalvoraDeviceGroupsWithError(&error),
            (Groups{"beta", "all", "gamma"}));
  EXPECT_EQ(error, std::nullopt);

  auto detail = PalvoraDeviceDetail::getDeviceDetailWithToken("dev1");
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->channel(), "ios");
  EXPECT_EQ(detail->deviceGroupList(), (Groups{"beta", "all"}));
  // An ASSERT, because the optional is dereferenced in the next two checks.
  ASSERT_TRUE(detail->registerDate().has_value());
  EXPECT_GE(*detail->registerDate(), before);
  EXPECT_LE(*detail->registerDate(), after);

  // Registering again sets exactly the groups named; the groups themselves stay.
  registerIos("dev1", std::nullopt);
  EXPECT_EQ(PalvoraDeviceDetail::getDeviceDetailWithToken("dev1")->deviceGroupList(), Groups{});

  PalvoraPushService::unRegisterWithPalvoraDeviceDetail(device("dev2", std::nullopt), &error);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(PalvoraDeviceDetail::getDeviceDetailWithToken("dev2"), nullptr);
  // All three groups remain although no device is in any of them: dev1 was registered again
  // without groups and dev2 is gone.
  EXPECT_EQ(PalvoraPushService::getPalvoraDeviceGroupsWithError()->size(), 3u);
}

TEST_F(PushEndToEndTest, SendsCountRegisteredDevicesPerPlatformAndGroup) {
  // The counts below follow from this set: three iOS devices in beta, in no group and in gamma,
  // and one Android device in beta.
  registerIos("ios1", Groups{"beta"});
  registerIos("ios2", std::nullopt);
  registerIos("ios3", Groups{"gamma"});
  registerAndroid("android1", Groups{"beta"});

  std::optional<PalvoraError> error = kSentinel;
  auto ios =
      PalvoraIOSPush::initWithMessage("to iOS", std::nullopt)->sendNotificationWithError(&error);
  ASSERT_NE(ios, nullptr);
  EXPECT_EQ(error, std::nullopt);
  // Groups of nullopt mean every device of the platform, so ios2, which has no group, is counted
  // too. The Android device is not.
  EXPECT_EQ(ios->successfullDeviceCount(), 3);
  EXPECT_EQ(ios->failedDeviceCount(), 0);
  EXPECT_EQ(ios->pushMessage(), "to iOS");
  EXPECT_EQ(ios->errorMessage(), "");
  ASSERT_TRUE(ios->sendDate() && ios->finishDate());
  EXPECT_LE(*ios->sendDate(), *ios->finishDate());

  auto android = PalvoraAndroidPush::initWithMessage("to Android", std::nullopt)
                     ->sendNotificationWithError(&error);
  ASSERT_NE(android, nullptr);
  EXPECT_EQ(android->successfullDeviceCount(), 1);

  struct Case {
    const char* name;
    std::optional<Groups> groups;
    std::int64_t iosDevices;
    std::int64_t androidDevices;
  };
  // Several groups mean devices in any of them: "beta or gamma" takes ios1 and ios3, which makes
  // 2, and android1, which makes 1. A group nobody has is no error; the send succeeds with 0 on
  // both platforms.
  const Case cases[] = {
      {"everyone", std::nullopt, 3, 1},
      {"beta", Groups{"beta"}, 1, 1},
      {"beta or gamma", Groups{"beta", "gamma"}, 2, 1},
      {"unknown group", Groups{"nobody"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error = kSentinel;
    auto infos = PalvoraPushService::sendNotificationWithMessage(c.name, c.groups, &error);
    ASSERT_TRUE(infos.has_value());
    EXPECT_EQ(error, std::nullopt);
    // Both platforms have an entry even when no device was reached, so at() below finds its key in
    // every case.
    ASSERT_EQ(infos->size(), 2u);
    EXPECT_EQ(infos->at(IOS_NAME_KEY).successfullDeviceCount(), c.iosDevices);
    EXPECT_EQ(infos->at(ANDROID_NAME_KEY).successfullDeviceCount(), c.androidDevices);
    EXPECT_EQ(infos->at(IOS_NAME_KEY).pushMessage(), c.name);
  }

  // The two flags choose iOS and leave out Android. The result then has no Android entry at all,
  // and of the iOS devices only ios3 is in gamma.
  auto iosOnly = PalvoraPush::initWithMessage("only iOS", Groups{"gamma"}, true, false)
                     ->sendNotificationWithError(&error);
  ASSERT_TRUE(iosOnly.has_value());
  EXPECT_EQ(iosOnly->size(), 1u);
  EXPECT_EQ(iosOnly->at(IOS_NAME_KEY).successfullDeviceCount(), 1);
}

TEST_F(PushEndToEndTest, EverySendIsRecordedAndListed) {
  registerIos("ios1", Groups{"beta"});
  // Registered without groups, so the second send, to "beta" on Android, reaches no device even
  // though ios1 is in that group.
  registerAndroid("android1", Groups{});
  PalvoraPushService::sendNotificationWithMessage("first");
  PalvoraAndroidPush::initWithMessage("second", Groups{"beta"})->sendNotificationWithError();

  Json sends = recordedSends();
  ASSERT_EQ(sends.size(), 2u) << sends.dump();
  EXPECT_EQ(sends[0][MC_PUSH_MESSAGE], "first");
  EXPECT_EQ(sends[0][MC_PUSH_CHANNELS], Json({"android", "ios"}));
  // Results are stored per platform, each as a reply with its own result object.
  EXPECT_EQ(sends[0]["results"]["ios"][MC_RESULT][MC_PUSH_SUCCESSFULL], 1);
  EXPECT_EQ(sends[0]["results"]["android"][MC_RESULT][MC_PUSH_SUCCESSFULL], 1);
  EXPECT_EQ(sends[1][MC_PUSH_MESSAGE], "second");
  EXPECT_EQ(sends[1][MC_PUSH_DEVICE_GROUPS], Json({"beta"}));
  // A send that reached nobody is recorded all the same, with a count of 0.
  EXPECT_EQ(sends[1]["results"]["android"][MC_RESULT][MC_PUSH_SUCCESSFULL], 0);
  EXPECT_FALSE(sends[1]["results"].contains("ios"));

  // Each application sees only its own sends.
  EXPECT_EQ(emulator().admin("push/sends", {}, kOtherApiKey).value(MC_RESULT, Json()),
            Json::array());
}

TEST_F(PushEndToEndTest, ServiceRefusalsReachTheCaller) {
  // An empty message: the service answers with a failure code, which every sender reports.
  std::optional<PalvoraError> error = kSentinel;
  EXPECT_EQ(PalvoraPushService::sendNotificationWithMessage("", &error), std::nullopt);
  EXPECT_EQ(error, PalvoraError::createIOError());
  error = kSentinel;
  EXPECT_EQ(PalvoraIOSPush::initWithMessage("", std::nullopt)->sendNotificationWithError(&error),
            nullptr);
  EXPECT_EQ(error, PalvoraError::createIOError());

  // Requests the library's classes do not form, through the shared exchange.
  struct Case {
    const char* name;
    BasePush::Parameters parameters;
  };
  // Each case has a valid message, so the refusal must come from the channels or the groups. "[1]"
  // is well-formed JSON but holds a number where a name is expected.
  const Case cases[] = {
      {"unknown channel", {{MC_PUSH_MESSAGE, "m"}, {MC_PUSH_CHANNELS, R"(["web"])"}}},
      {"malformed channels", {{MC_PUSH_MESSAGE, "m"}, {MC_PUSH_CHANNELS, R"(["ios")"}}},
      {"no channel", {{MC_PUSH_MESSAGE, "m"}, {MC_PUSH_CHANNELS, "[]"}}},
      {"malformed groups",
       {{MC_PUSH_MESSAGE, "m"}, {MC_PUSH_CHANNELS, R"(["ios"])"}, {MC_PUSH_DEVICE_GROUPS, "{"}}},
      {"groups not names",
       {{MC_PUSH_MESSAGE, "m"}, {MC_PUSH_CHANNELS, R"(["ios"])"}, {MC_PUSH_DEVICE_GROUPS, "[1]"}}},
  };
  // The push serves only to reach the shared exchange; what is sent is the dictionary of each
  // case.
  auto push = PalvoraIOSPush::initWithMessage("m", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push->preparePushRequestAndResponseWithDictionary(c.parameters), std::nullopt);
  }
  // None of the refused sends was recorded, the two with an empty message included.
  EXPECT_EQ(recordedSends(), Json::array());

  // Registration refusals: an empty token and malformed groups.
  error.reset();
  // Without its brackets and its space this token is empty.
  PalvoraPushService::registerWithToken("< >", &error);
  EXPECT_EQ(error, PalvoraError::createIOError());
  Json reply = emulator().admin(
      "push/registerDevice", {{MC_PUSH_REG_ID, "a1"}, {MC_PUSH_DEVICE_GROUPS, "[\"x\""}}, kApiKey);
  EXPECT_EQ(reply.value(MC_CODE, 0), 1001);
  EXPECT_FALSE(reply.value(MC_CONTENT_MESSAGE, "").empty());
  // The group "x" from the refused registration must not have been created.
  EXPECT_EQ(PalvoraPushService::getPalvoraDeviceGroupsWithError(), Groups{});
}

TEST_F(PushEndToEndTest, LostRepliesBecomeIoErrors) {
  // Registered before any fault is armed, so the details lookup has a device to find and can fail
  // only because of the lost reply.
  registerIos("ios1");
  struct Case {
    const char* name;
    const char* endpoint;
    // Returns the error the call left behind. Each lambda starts from the sentinel, so the I/O
    // error has to come from the call itself.
    std::function<std::optional<PalvoraError>()> call;
  };
  const Case cases[] = {
      {"register", URL_REGISTER,
       [] {
         std::optional<PalvoraError> e = kSentinel;
         PalvoraPushService::registerWithToken("t", &e);
         return e;
       }},
      {"register device", URL_REGISTER_DEVICE,
       [] {
         std::optional<PalvoraError> e = kSentinel;
         PalvoraPushService::registerWithPalvoraDeviceDetail(device("t", std::nullopt), &e);
         return e;
       }},
      {"groups", URL_GET_DEVICE_GROUPS,
       [] {
         std::optional<PalvoraError> e = kSentinel;
         EXPECT_EQ(PalvoraPushService::getPalvoraDeviceGroupsWithError(&e), std::nullopt);
         return e;
       }},
      {"details", URL_GET_DEVICE_DETAIL,
       [] {
         std::optional<PalvoraError> e = kSentinel;
         EXPECT_EQ(PalvoraDeviceDetail::getDeviceDetailWithToken("ios1", &e), nullptr);
         return e;
       }},
      {"multi-platform send", URL_SEND_NOTIFICATION,
       [] {
         std::optional<PalvoraError> e = kSentinel;
         EXPECT_EQ(PalvoraPushService::sendNotificationWithMessage("m", &e), std::nullopt);
         return e;
       }},
      {"single-platform send", URL_SEND_NOTIFICATION,
       [] {
         std::optional<PalvoraError> e = kSentinel;
         EXPECT_EQ(
             PalvoraIOSPush::initWithMessage("m", std::nullopt)->sendNotificationWithError(&e),
             nullptr);
         return e;
       }},
  };
  // A dropped connection is retried once by the transport, so drops are armed for two.
  const std::pair<const char*, int> faults[] = {{"drop", 2}, {"truncate", 1}};
  for (const auto& c : cases) {
    // Six calls by two faults make twelve runs. Truncation is armed once only, so a call that
    // asked again would get a whole reply and fail the check.
    for (const auto& [mode, count] : faults) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      emulator().fault(emulatorPath(c.endpoint), mode, count);
      EXPECT_EQ(c.call(), PalvoraError::createIOError());
      // Removes whatever is still armed, so that one run's faults do not reach the next; the two
      // kinds of send share an endpoint.
      emulator().clearFaults();
    }
  }
}

}  // namespace
}  // namespace palvora::testing
