// Log levels: what each level lets through, PALVORA_LOG at configuration, and the level of
// the library's routine notices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/System.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::platform::LogLevel;

// Collects what reaches the sink at the level the test sets (LogCapture sets Debug itself).
class LogTest : public palvora::testing::UnitTest {
 protected:
  // The level is saved before a test can change it. The sink appends to this object's own vector
  // through the captured this, so it has to be taken out before the fixture is destroyed.
  void SetUp() override {
    UnitTest::SetUp();
    previous_ = palvora::platform::logLevel();
    palvora::platform::setLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  // Drops the sink first because its lambda points into this fixture. The level and the
  // environment variable also outlast the object, so both are put back here rather than at the end
  // of each test, where a failed ASSERT would skip it.
  void TearDown() override {
    palvora::platform::setLogSink(nullptr);
    palvora::platform::setLogLevel(previous_);
    palvora::testing::setEnvironment("PALVORA_LOG", nullptr);
    UnitTest::TearDown();
  }
  std::vector<std::string> lines;

 private:
  LogLevel previous_ = LogLevel::Warning;
};

TEST(LogDefault, WarningUntilSomethingSetsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, untouched by other tests
  // The statement runs in a child process, so the result has to travel back as an exit code: 0 for
  // Warning, 1 for another level.
  EXPECT_EXIT(std::exit(palvora::platform::logLevel() == LogLevel::Warning ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, EachLevelLetsThroughItselfAndWhatMattersMore) {
  struct Case {
    LogLevel set;
    std::vector<std::string> written;
  };
  // Each expected list follows the order of the calls in the loop, with "plain" between "i" and
  // "d", because whole vectors are compared.
  const Case cases[] = {
      {LogLevel::Error, {"e"}},
      {LogLevel::Warning, {"e", "w"}},
      {LogLevel::Info, {"e", "w", "i", "plain"}},
      {LogLevel::Debug, {"e", "w", "i", "plain", "d"}},
  };
  for (const Case& c : cases) {
    // The fixture's vector grows across iterations, so without this the second row would still
    // hold the "e" of the first.
    lines.clear();
    palvora::platform::setLogLevel(c.set);
    palvora::platform::log(LogLevel::Error, "e");
    palvora::platform::log(LogLevel::Warning, "w");
    palvora::platform::log(LogLevel::Info, "i");
    palvora::platform::log("plain");  // the unlevelled form writes at Info
    palvora::platform::log(LogLevel::Debug, "d");
    EXPECT_EQ(lines, c.written) << static_cast<int>(c.set);
    EXPECT_EQ(palvora::platform::logEnabled(LogLevel::Debug), c.set == LogLevel::Debug);
  }
}

TEST_F(LogTest, PalvoraLogSetsTheLevelWhenTheClientIsConfigured) {
  struct Case {
    const char* value;
    LogLevel before;
    LogLevel after;
    bool warns;
  };
  // The starting levels differ from the expected ones wherever a change is due, and the "warning"
  // row starts at Debug to show that the variable can also make the log quieter.
  const Case cases[] = {
      {"error", LogLevel::Warning, LogLevel::Error, false},
      {"warning", LogLevel::Debug, LogLevel::Warning, false},
      {"info", LogLevel::Warning, LogLevel::Info, false},
      {"debug", LogLevel::Warning, LogLevel::Debug, false},
      {"", LogLevel::Info, LogLevel::Info, false},  // empty: as if unset
      {"DEBUG", LogLevel::Warning, LogLevel::Warning, true},
      {"verbose", LogLevel::Error, LogLevel::Error, true},
  };
  for (const Case& c : cases) {
    lines.clear();
    palvora::platform::setLogLevel(c.before);
    palvora::testing::setEnvironment("PALVORA_LOG", c.value);
    EXPECT_EQ(palvora::platform::logLevel(), c.before) << "read only at configuration";
    PalvoraClient::initWithApiKey(kApiKey);
    EXPECT_EQ(palvora::platform::logLevel(), c.after) << c.value;
    // An unknown value is reported (even at Error: a warning cannot pass Error, so nothing).
    bool warned = lines.size() == 1 && lines[0].find("PALVORA_LOG") != std::string::npos;
    // For "DEBUG" at Warning one line arrives and both sides are true. For "verbose" at Error no
    // line arrives, and the right side is false as well.
    EXPECT_EQ(warned, c.warns && c.before != LogLevel::Error) << c.value;
  }
  palvora::testing::setEnvironment("PALVORA_LOG", nullptr);
  // Info differs from the default Warning, so a configuration that reset the level instead of
  // leaving it would show here.
  palvora::platform::setLogLevel(LogLevel::Info);
  PalvoraClient::initWithApiKey(kApiKey);
  EXPECT_EQ(palvora::platform::logLevel(), LogLevel::Info) << "unset leaves the level alone";
}

TEST_F(LogTest, RoutineNoticesAreDebug) {
  PalvoraCache::addToCacheWithKey("k", std::vector<std::uint8_t>{'1'});
  palvora::platform::setLogLevel(LogLevel::Warning);
  PalvoraClient::deleteCacheResults();
  // The message is evaluated only when the expectation fails, which means the vector has a first
  // element to print.
  EXPECT_TRUE(lines.empty()) << lines.front();

  // This runs while the level is still Warning, so the exact comparison below sees the deletion's
  // line alone.
  PalvoraCache::addToCacheWithKey("k", std::vector<std::uint8_t>{'1'});
  palvora::platform::setLogLevel(LogLevel::Debug);
  PalvoraClient::deleteCacheResults();
  EXPECT_EQ(lines, std::vector<std::string>{"Cache deleted success"});
}

TEST_F(LogTest, EachRequestTracesOneDebugLineWithItsSecretsHidden) {
  // Replies are used in the order they are queued: the POST gets the 503, the GET gets no reply.
  // The body is 28 characters long, the count the trace line must show.
  transport->replyStatus(503, "{\"error\":{\"message\":\"busy\"}}");
  transport->reply(std::nullopt);
  palvora::platform::setLogLevel(LogLevel::Debug);
  auto client = PalvoraClient::sharedInstance();
  client->sendWithUrl(UC_SEARCH_CONTENT_URL, {{"password", "hunter2"}, {"q", "x y"}}, UC_HTTP_POST,
                      false);
  client->sendAPIKEYWithUrl(UC_GET_CONTENT_URL, {}, UC_HTTP_GET, false);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("POST ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("st=***"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("password=***"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("q=x%20y"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" -> 503, 0 bytes sent, 28 bytes received, "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" ms, not cached"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("apiKey=***"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" -> no reply ("), std::string::npos) << lines[1];

  // Below debug nothing is traced.
  lines.clear();
  palvora::platform::setLogLevel(LogLevel::Info);
  transport->reply("{}");
  client->sendAPIKEYWithUrl(UC_GET_CONTENT_URL, {}, UC_HTTP_GET, false);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
