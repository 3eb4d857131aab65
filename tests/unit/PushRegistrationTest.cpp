// Device registration, device details and device groups: exact requests and reply handling.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "palvora/palvora.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::testing::LogCapture;
using palvora::testing::queryValue;
using palvora::testing::UnitTest;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// Expected URLs compare as whole strings, so parameter order is part of the contract: one
// credential parameter first, then this fixed piece, then the parameters of the operation itself.
const std::string kSdk = "&sdk=ios&sdkVersion=v.1.1.0";
// Loaded into an error variable before a call. A success case expects nullopt afterwards, so it
// passes only if the call clears the variable; leaving it untouched fails the test.
const PalvoraError kSentinel = PalvoraError::createINVALID_REQUESTError();

class PushRegistrationTest : public UnitTest {
 protected:
  LogCapture log;  // the device-detail registrations write a line each

  // Both arguments are optional so a test can tell an absent token or group list from an empty
  // one. An absent token stops the request, while an empty one is still sent.
  static PalvoraDeviceDetail detail(std::optional<std::string> token,
                                    std::optional<PalvoraDeviceDetail::GroupList> groups) {
    PalvoraDeviceDetail d;
    d.setToken(std::move(token));
    d.setDeviceGroupList(std::move(groups));
    return d;
  }
};

// No user is logged in here, so the first st falls back to the API key and the URL carries the
// same value twice. sendWithToken with false must act exactly like unregistering: same endpoint,
// same query.
TEST_F(PushRegistrationTest, TokenRegistrationCarriesTheApiKeyAsASecondSt) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string endpoint;
  };
  const Case cases[] = {
      {"register", [] { PalvoraPushService::registerWithToken("<ab12 CD34>"); }, URL_REGISTER},
      {"unregister", [] { PalvoraPushService::unRegisterWithToken("<ab12 CD34>"); },
       URL_UNREGISTER},
      {"sendWithToken false", [] { PalvoraPushService::sendWithToken("ab12CD34", false); },
       URL_UNREGISTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the earlier cases, so that the count below speaks for this call alone.
    transport->clear();
    c.call();
    ASSERT_EQ(transport->count(), 1u);
    auto request = transport->last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.contentType, "application/json");
    // All the data travels in the query string; the JSON content type is sent even though there is
    // no body.
    EXPECT_FALSE(request.body.has_value());
    EXPECT_EQ(request.url,
              c.endpoint + "?st=test-api-key" + kSdk + "&regId=ab12CD34&st=test-api-key&type=ios");
  }
}

TEST_F(PushRegistrationTest, UserTokenGoesFirstAndTheApiKeySecond) {
  palvora::platform::credentials()->put("currentUserToken", "user-token");
  // The stored token takes effect only through this call, so the put must come first. After it the
  // first st is the user's token, while the second st stays the API key.
  PalvoraClient::setLoggedUserSecurityToken();
  PalvoraPushService::registerWithToken("t");
  EXPECT_EQ(transport->last().url, std::string(URL_REGISTER) + "?st=user-token" + kSdk +
                                       "&regId=t&st=test-api-key&type=ios");
  // The push operations leave the token switch alone.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
}

// Case, hyphens and underscores must survive. The same stripping is checked on three paths: plain
// registration, registration by device detail and the detail lookup.
TEST_F(PushRegistrationTest, TokensLoseBracketsAndSpacesOnly) {
  struct Case {
    const char* given;
    const char* sent;
  };
  const Case cases[] = {
      {"<740f4707 bebcf74f 9b7c25d4>", "740f4707bebcf74f9b7c25d4"},
      {"AbC-123_x", "AbC-123_x"},
      {"< >< >", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    transport->clear();
    PalvoraPushService::registerWithToken(c.given);
    PalvoraPushService::registerWithPalvoraDeviceDetail(detail(c.given, std::nullopt));
    PalvoraDeviceDetail::getDeviceDetailWithToken(c.given);
    auto requests = transport->requests();
    // One request for each of the three calls, also for "< >< >", which strips down to nothing: an
    // empty regId is sent and not refused.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(queryValue(r.url, "regId"), c.sent) << r.url;
  }
}

// These requests name their credential apiKey, where the plain token calls use st. An absent and
// an empty group list must give the same query, with no deviceGroups parameter at all.
TEST_F(PushRegistrationTest, DeviceDetailSendsIosChannelAndGroupsOnlyWhenThere) {
  struct Case {
    const char* name;
    std::optional<PalvoraDeviceDetail::GroupList> groups;
    std::string groupsParameter;
  };
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"empty", PalvoraDeviceDetail::GroupList{}, ""},
      {"one", PalvoraDeviceDetail::GroupList{"beta"}, "&deviceGroups=%5B%22beta%22%5D"},
      {"two", PalvoraDeviceDetail::GroupList{"b", "a c"},
       "&deviceGroups=%5B%22b%22%2C%22a%20c%22%5D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    PalvoraDeviceDetail d = detail("<t1>", c.groups);
    // Set to a value that must not reach the wire: the expected query below still says
    // channel=ios.
    d.setChannel("android");
    PalvoraPushService::registerWithPalvoraDeviceDetail(d);
    PalvoraPushService::unRegisterWithPalvoraDeviceDetail(d);
    auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The groups travel as a percent-encoded JSON array in the order given. For {"b", "a c"} the
    // array is ["b","a c"], which becomes %5B%22b%22%2C%22a%20c%22%5D, with the blank as %20 and
    // not as a plus sign.
    const std::string query =
        "?apiKey=test-api-key" + kSdk + "&channel=ios" + c.groupsParameter + "&regId=t1";
    EXPECT_EQ(requests[0].url, URL_REGISTER_DEVICE + query);
    EXPECT_EQ(requests[1].url, URL_UNREGISTER_DEVICE + query);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_FALSE(requests[0].body.has_value());
  }
}

// Success is code 1000, as a number or as the text "1000". Another code, a reply that is not JSON
// and no reply at all each end as the same IO error, so the caller cannot tell them apart by the
// error.
TEST_F(PushRegistrationTest, RegistrationReportsTheServiceOutcome) {
  struct Case {
    const char* name;
    palvora::testing::RecordingTransport::Reply reply;
    std::optional<PalvoraError> expected;
    // Checked for the device-detail variant only. A reply without a readable message is logged as
    // (null), even when the registration succeeded.
    std::string logLine;
  };
  const Case cases[] = {
      {"success", R"({"code":1000,"message":"registered"})", std::nullopt, "result; registered"},
      {"failure code", R"({"code":1001,"message":"unknown token"})", PalvoraError::createIOError(),
       "result; unknown token"},
      {"code as text", R"({"code":"1000"})", std::nullopt, "result; (null)"},
      {"not json", "<html>", PalvoraError::createIOError(), "result; (null)"},
      {"no reply", std::nullopt, PalvoraError::createIOError(), "result; (null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variant 0 registers with the plain token and must log nothing; variant 1 registers with a
    // device detail and must log exactly one line. Both must report the same error for the same
    // reply.
    for (int variant = 0; variant < 2; ++variant) {
      // The log keeps growing over cases and variants, so each check compares with the count taken
      // just before the call.
      const std::size_t linesBefore = log.lines().size();
      transport->reply(c.reply);
      std::optional<PalvoraError> error = kSentinel;
      if (variant == 0) {
        PalvoraPushService::registerWithToken("t", &error);
        EXPECT_EQ(log.lines().size(), linesBefore);
      } else {
        PalvoraPushService::registerWithPalvoraDeviceDetail(detail("t", std::nullopt), &error);
        // Stops the test if no line was added, because back() on an empty list is undefined.
        ASSERT_EQ(log.lines().size(), linesBefore + 1);
        EXPECT_EQ(log.lines().back(), c.logLine);
      }
      EXPECT_EQ(error, c.expected) << "variant " << variant;
    }
  }
}

// Both problems are found before the transport is reached: a missing token, and a group name whose
// byte 0xFF is not valid UTF-8 and so cannot be written as JSON.
TEST_F(PushRegistrationTest, DeviceDetailThatCannotBeSentSendsNothing) {
  std::optional<PalvoraError> error;
  PalvoraPushService::registerWithPalvoraDeviceDetail(detail(std::nullopt, std::nullopt), &error);
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("token"));

  // Without the reset, the error of the first call could satisfy the has_value check of the
  // second.
  error.reset();
  PalvoraPushService::unRegisterWithPalvoraDeviceDetail(
      detail("t", PalvoraDeviceDetail::GroupList{"bad\xff"}), &error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "JSON_PUT_EXCEPTION");

  // The same refusal with no error variable passed: the call must cope with that and still send
  // nothing.
  PalvoraPushService::registerWithPalvoraDeviceDetail(detail(std::nullopt, std::nullopt));
  // The transport is not cleared in this test, so zero covers all three calls.
  EXPECT_EQ(transport->count(), 0u);
}

// The reply lists zeta before alpha, so sorting the names would fail. The third entry has no
// groupName and is skipped without failing the whole reply.
TEST_F(PushRegistrationTest, DeviceGroupsKeepTheServiceOrder) {
  transport->replyJson(
      R"({"code":1000,"result":[{"groupName":"zeta"},{"groupName":"alpha"},{"other":1}]})");
  std::optional<PalvoraError> error = kSentinel;
  auto groups = PalvoraPushService::getPalvoraDeviceGroupsWithError(&error);
  EXPECT_EQ(transport->last().url,
            std::string(URL_GET_DEVICE_GROUPS) + "?apiKey=test-api-key" + kSdk);
  EXPECT_EQ(transport->last().method, "POST");
  EXPECT_EQ(groups, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(error, std::nullopt);
}

// An empty list and no list mean different things. Code 1000 with an empty or missing result gives
// an empty list and no error; a failure gives nullopt and an IO error, even when the reply with
// code 1001 does carry a group.
TEST_F(PushRegistrationTest, DeviceGroupsOutcomes) {
  struct Case {
    const char* name;
    palvora::testing::RecordingTransport::Reply reply;
    std::optional<std::vector<std::string>> groups;
    std::optional<PalvoraError> error;
  };
  const Case cases[] = {
      {"empty result", R"({"code":1000,"result":[]})", std::vector<std::string>{}, std::nullopt},
      {"missing result", R"({"code":1000})", std::vector<std::string>{}, std::nullopt},
      {"failure code", R"({"code":1001,"result":[{"groupName":"a"}]})", std::nullopt,
       PalvoraError::createIOError()},
      {"no code", R"({"result":[]})", std::nullopt, PalvoraError::createIOError()},
      {"no reply", std::nullopt, std::nullopt, PalvoraError::createIOError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->reply(c.reply);
    std::optional<PalvoraError> error = kSentinel;
    EXPECT_EQ(PalvoraPushService::getPalvoraDeviceGroupsWithError(&error), c.groups);
    EXPECT_EQ(error, c.error);
  }
}

// Unlike registration, which sends ios whatever the detail says, reading keeps the channel the
// service returned. registerDate counts milliseconds since the epoch, so 1500 is one and a half
// seconds after it.
TEST_F(PushRegistrationTest, DeviceDetailIsReadFromTheReply) {
  transport->replyJson(R"({"code":1000,"result":{"regId":"abc","channel":"android",
      "registerDate":1500,"deviceGroups":[{"groupName":"g2"},{"groupName":"g1"}]}})");
  std::optional<PalvoraError> error = kSentinel;
  auto d = PalvoraDeviceDetail::getDeviceDetailWithToken("<a b c>", &error);
  EXPECT_EQ(transport->last().url,
            std::string(URL_GET_DEVICE_DETAIL) + "?apiKey=test-api-key" + kSdk + "&regId=abc");
  // The checks below dereference the pointer, so a null result has to end the test here.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(d->token(), "abc");
  EXPECT_EQ(d->channel(), "android");
  EXPECT_EQ(d->registerDate(), system_clock::time_point(milliseconds(1500)));
  EXPECT_EQ(d->deviceGroupList(), (PalvoraDeviceDetail::GroupList{"g2", "g1"}));
}

TEST_F(PushRegistrationTest, DeviceDetailEdgesAndFailures) {
  transport->replyJson(R"({"code":1000,"result":{"regId":"x","registerDate":0}})");
  auto d = PalvoraDeviceDetail::getDeviceDetailWithToken("x");
  ASSERT_NE(d, nullptr);
  // A date of 0 is a real value, the epoch itself, and must not be taken for a missing date.
  EXPECT_EQ(d->registerDate(), system_clock::time_point());
  // Missing groups read as an empty list, whereas a missing channel stays nullopt.
  EXPECT_EQ(d->deviceGroupList(), PalvoraDeviceDetail::GroupList{});
  EXPECT_EQ(d->channel(), std::nullopt);

  // A failure code, valid JSON that is not an object, and no reply: each must give a null pointer
  // together with an IO error.
  for (auto reply : {palvora::testing::RecordingTransport::Reply(R"({"code":1001})"),
                     palvora::testing::RecordingTransport::Reply("[]"),
                     palvora::testing::RecordingTransport::Reply()}) {
    transport->reply(reply);
    std::optional<PalvoraError> error = kSentinel;
    EXPECT_EQ(PalvoraDeviceDetail::getDeviceDetailWithToken("x", &error), nullptr);
    EXPECT_EQ(error, PalvoraError::createIOError());
  }
}

}  // namespace
