// Push messages: exact send requests, the per-platform reply table and result records.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "palvora/palvora.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::testing::RecordingTransport;
using palvora::testing::UnitTest;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// The start shared by each send URL; the tests append their own parameters, beginning with "&".
const std::string kSendUrl =
    std::string(URL_SEND_NOTIFICATION) + "?apiKey=test-api-key&sdk=ios&sdkVersion=v.1.1.0";
// An error that differs from the ones the sends are expected to report. Put in the slot
// beforehand, it tells a slot left alone from one that was cleared or set.
const PalvoraError kSentinel = PalvoraError::createINVALID_REQUESTError();
// Decodes to channels=["android","ios"]. Android comes first although the iOS flag is the earlier
// argument.
const std::string kAndroidThenIos = "&channels=%5B%22android%22%2C%22ios%22%5D";

// Each platform's result has a code of its own inside the outer reply, so one platform can fail
// while the outer code is still 1000.
std::string platformResult(const char* path, int successful) {
  return R"({"code":1000,"result":{"path":")" + std::string(path) +
         R"(","status":"FINISHED","successful":)" + std::to_string(successful) +
         R"(,"failed":0,"message":"hi","sendDate":1000,"finishDate":2000}})";
}

using PushTest = UnitTest;

TEST_F(PushTest, SendsCarryMessageChannelsAndGroupsWhenThere) {
  using Groups = std::optional<BasePush::GroupList>;
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string query;
  };
  // The senders have different types and signatures, so each row wraps its call in a lambda.
  // Channels and groups travel as percent-encoded JSON arrays: %5B%22g1%22%2C%22g2%22%5D is
  // ["g1","g2"]. An empty group list is left out just like an absent one.
  const Case cases[] = {
      {"ios",
       [] { PalvoraIOSPush::initWithMessage("a b", std::nullopt)->sendNotificationWithError(); },
       "&channels=%5B%22ios%22%5D&message=a%20b"},
      {"android with groups",
       [] {
         PalvoraAndroidPush::initWithMessage("m", Groups({"g1", "g2"}))
             ->sendNotificationWithError();
       },
       "&channels=%5B%22android%22%5D&deviceGroups=%5B%22g1%22%2C%22g2%22%5D&message=m"},
      {"both, empty groups",
       [] {
         PalvoraPush::initWithMessage("m", Groups({}), true, true)->sendNotificationWithError();
       },
       kAndroidThenIos + "&message=m"},
      {"ios only",
       [] {
         PalvoraPush::initWithMessage("m", std::nullopt, true, false)->sendNotificationWithError();
       },
       "&channels=%5B%22ios%22%5D&message=m"},
      {"android only",
       [] {
         PalvoraPush::initWithMessage("m", std::nullopt, false, true)->sendNotificationWithError();
       },
       "&channels=%5B%22android%22%5D&message=m"},
      {"static, message only", [] { PalvoraPushService::sendNotificationWithMessage("m"); },
       kAndroidThenIos + "&message=m"},
      {"static, groups",
       [] { PalvoraPushService::sendNotificationWithMessage("m", Groups({"g"})); },
       kAndroidThenIos + "&deviceGroups=%5B%22g%22%5D&message=m"},
      {"static, ios only",
       [] { PalvoraPushService::sendNotificationWithMessage("m", std::nullopt, true, false); },
       "&channels=%5B%22ios%22%5D&message=m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous row's request, so the count of one holds for each row.
    transport->clear();
    c.send();
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->last().method, "POST");
    // The parameters are all in the URL, so the POST has no body.
    EXPECT_FALSE(transport->last().body.has_value());
    EXPECT_EQ(transport->last().url, kSendUrl + c.query);
  }
}

TEST_F(PushTest, NoPlatformSelectedSendsNothing) {
  std::optional<PalvoraError> error = kSentinel;
  EXPECT_EQ(PalvoraPush::initWithMessage("m", std::nullopt, false, false)
                ->sendNotificationWithError(&error),
            std::nullopt);
  // The message object returns before it touches the caller's slot, so the old error stays.
  EXPECT_EQ(error, kSentinel);
  // The shortcut hands on the message object's error slot, which started empty.
  EXPECT_EQ(
      PalvoraPushService::sendNotificationWithMessage("m", std::nullopt, false, false, &error),
      std::nullopt);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(PushTest, MessageThatCannotBeSentSendsNothing) {
  std::optional<PalvoraError> error;
  // A missing message is refused before any request. The single-platform sender returns a null
  // pointer here, where the sender for both platforms returns an absent map.
  EXPECT_EQ(PalvoraIOSPush::initWithMessage(std::nullopt, std::nullopt)
                ->sendNotificationWithError(&error),
            nullptr);
  EXPECT_EQ(error, PalvoraError::createREQUIRED_FIELDErrorWithString("message"));
  // Emptied so that the first call's error cannot pass for the second's.
  error.reset();
  // "\xc3" starts a two-byte UTF-8 sequence that never ends, so the group list cannot be written
  // as JSON text. The error comes from building the parameters, not from the network.
  EXPECT_EQ(
      PalvoraPushService::sendNotificationWithMessage("m", BasePush::GroupList{"\xc3"}, &error),
      std::nullopt);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "JSON_PUT_EXCEPTION");
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(PushTest, MessageObjectsAreValuesReadAtSendTime) {
  // Created for both platforms; the setters then replace the message and groups and drop Android.
  // The URL must show the later values, so nothing may be fixed at creation.
  auto push = PalvoraPush::initWithMessage("first", std::nullopt, true, true);
  EXPECT_TRUE(push->deviceGroups().empty());
  push->setMessage("second");
  push->setDeviceGroups({"g"});
  push->setIsSendToAndroid(false);
  push->sendNotificationWithError();
  EXPECT_EQ(transport->last().url,
            kSendUrl + "&channels=%5B%22ios%22%5D&deviceGroups=%5B%22g%22%5D&message=second");
}

// One reply, seen through every sender.
TEST_F(PushTest, ReplyTable) {
  struct Case {
    const char* name;
    RecordingTransport::Reply reply;
    // An absent set means the whole reply was refused; an empty set means it was read but no
    // platform in it succeeded. The two lead to different errors below.
    std::optional<std::set<std::string>> platforms;  // PalvoraPush's map keys, absent map
    bool iosRecord;
    bool androidRecord;
  };
  const std::string ok = platformResult("/p/ios", 3);
  // Both the outer code and the platform's own code must be 1000 for a record. Any platform name
  // but "ios" is filed under Android, as the "web" row shows.
  const Case cases[] = {
      {"both succeed",
       R"({"code":1000,"result":{"ios":)" + ok + R"(,"android":)" + platformResult("/p/a", 2) +
           "}}",
       std::set<std::string>{"IOS", "Android"}, true, true},
      {"android fails",
       R"({"code":1000,"result":{"ios":)" + ok + R"(,"android":{"code":1001,"result":{}}}})",
       std::set<std::string>{"IOS"}, true, false},
      {"other names count as Android", R"({"code":1000,"result":{"web":)" + ok + "}}",
       std::set<std::string>{"Android"}, false, true},
      {"no platform succeeds", R"({"code":1000,"result":{"ios":{"code":500}}})",
       std::set<std::string>{}, false, false},
      {"outer failure", R"({"code":1001,"result":{"ios":)" + ok + "}}", std::nullopt, false, false},
      {"not json", "oops", std::nullopt, false, false},
      {"no reply", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single-platform senders report an I/O error only when no platform at all succeeded. In
    // the "web" row the iOS sender therefore returns no record and no error.
    const bool anySucceeded = c.platforms && !c.platforms->empty();

    // The same reply is queued again before each of the three sends, as each send uses one up.
    transport->reply(c.reply);
    std::optional<PalvoraError> error = kSentinel;
    auto map = PalvoraPush::initWithMessage("hi", std::nullopt, true, true)
                   ->sendNotificationWithError(&error);
    // This must stop the test on a mismatch, because the branch below reads the expected set
    // without checking that it is there.
    ASSERT_EQ(map.has_value(), c.platforms.has_value());
    if (map) {
      std::set<std::string> keys;
      for (const auto& entry : *map) keys.insert(entry.first);
      EXPECT_EQ(keys, *c.platforms);
      // A readable reply clears the slot even when the map is empty.
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, PalvoraError::createIOError());
    }

    transport->reply(c.reply);
    error = kSentinel;
    auto ios =
        PalvoraIOSPush::initWithMessage("hi", std::nullopt)->sendNotificationWithError(&error);
    EXPECT_EQ(ios != nullptr, c.iosRecord);
    if (ios) {
      // The path tells the iOS record from the Android one, which has "/p/a" in the first row.
      EXPECT_EQ(ios->path(), "/p/ios");
    }
    EXPECT_EQ(error, anySucceeded ? std::nullopt : std::optional(PalvoraError::createIOError()));

    transport->reply(c.reply);
    error = kSentinel;
    auto android =
        PalvoraAndroidPush::initWithMessage("hi", std::nullopt)->sendNotificationWithError(&error);
    EXPECT_EQ(android != nullptr, c.androidRecord);
    EXPECT_EQ(error, anySucceeded ? std::nullopt : std::optional(PalvoraError::createIOError()));
  }
}

// Neither the success nor the failure below changes the error slot; the caller learns the outcome
// from the returned map alone.
TEST_F(PushTest, PrepareReportsOnlyThroughItsResult) {
  transport->replyJson(R"({"code":1000,"result":{"ios":)" + platformResult("/x", 1) + "}}");
  std::optional<PalvoraError> error = kSentinel;
  auto push = PalvoraIOSPush::initWithMessage("m", std::nullopt);
  auto map = push->preparePushRequestAndResponseWithDictionary({{"message", "m"}}, &error);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at(IOS_NAME_KEY).successfullDeviceCount(), 1);
  // The dictionary is sent as given: no channels are added, unlike in the full send.
  EXPECT_EQ(transport->last().url, kSendUrl + "&message=m");
  transport->fail();
  EXPECT_EQ(push->preparePushRequestAndResponseWithDictionary({}, &error), std::nullopt);
  EXPECT_EQ(error, kSentinel);
}

TEST_F(PushTest, RecordFromDictionary) {
  auto info = PalvoraPushInfo::initWithDictionary(nlohmann::json::parse(
      R"({"path":"/push/1","status":"DONE","error":"2 unreachable","successful":7,"failed":2,
          "message":"hello","sendDate":1500,"finishDate":2000})"));
  EXPECT_EQ(info.path(), "/push/1");
  EXPECT_EQ(info.status(), "DONE");
  EXPECT_EQ(info.errorMessage(), "2 unreachable");
  EXPECT_EQ(info.successfullDeviceCount(), 7);
  EXPECT_EQ(info.failedDeviceCount(), 2);
  EXPECT_EQ(info.pushMessage(), "hello");
  // Dates in this form count milliseconds, so 1500 is one and a half seconds after the epoch.
  EXPECT_EQ(info.sendDate(), system_clock::time_point(milliseconds(1500)));
  EXPECT_EQ(info.finishDate(), system_clock::time_point(milliseconds(2000)));

  // A field of the wrong type reads as if it were missing: texts become empty, counts 0 and dates
  // absent. The text "3" is not converted to a number.
  auto sparse = PalvoraPushInfo::initWithDictionary(
      nlohmann::json::parse(R"({"error":17,"path":["x"],"successful":"3","sendDate":"soon"})"));
  EXPECT_EQ(sparse.errorMessage(), "");
  EXPECT_EQ(sparse.path(), "");
  EXPECT_EQ(sparse.successfullDeviceCount(), 0);
  EXPECT_EQ(sparse.sendDate(), std::nullopt);
  EXPECT_EQ(sparse.finishDate(), std::nullopt);
}

TEST_F(PushTest, RecordFromMessageTakesTheDateAsSeconds) {
  auto info = PalvoraPushInfo::initWithMessage(nlohmann::json::parse(
      R"({"path":"/p","status":"S","error":"e","message":"m","successful":1,"failed":4,
          "sendDate":1500,"finishDate":2000})"));
  EXPECT_EQ(info.path(), "/p");
  EXPECT_EQ(info.errorMessage(), "e");
  EXPECT_EQ(info.failedDeviceCount(), 4);
  // The same 1500 read as seconds is 25 minutes after the epoch, so the two ways of making a
  // record cannot be swapped for one another.
  EXPECT_EQ(info.sendDate(), system_clock::time_point(std::chrono::seconds(1500)));
  // The finish date is not taken over in this form, although the message has one.
  EXPECT_EQ(info.finishDate(), std::nullopt);
}

TEST_F(PushTest, DescriptionHasItsExactSpacing) {
  auto info = PalvoraPushInfo::initWithDictionary(nlohmann::json::parse(
      R"({"path":"/p","status":"DONE","error":"none","successful":3,"failed":1,
          "message":"hi there","sendDate":1356998400000,"finishDate":0})"));
  // The send date 1356998400000 ms is midnight UTC on 1 January 2013. The finish date is not
  // printed. Double spaces and the trailing space are part of the expected text.
  EXPECT_EQ(info.description(),
            "path : /p status  : DONE errorMessage : none , successfullDeviceCount : 3  "
            "failedDeviceCount : 1  pushMessage : hi there  sendDate : 2013-01-01 00:00:00 +0000 ");
  // In an empty record the labels and separators stay, texts print as nothing, and the absent date
  // prints as "(null)".
  EXPECT_EQ(PalvoraPushInfo().description(),
            "path :  status  :  errorMessage :  , successfullDeviceCount : 0  "
            "failedDeviceCount : 0  pushMessage :   sendDate : (null) ");
}

}  // namespace
