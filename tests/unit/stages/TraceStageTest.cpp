// The trace stage: one debug line per request saying what happened, never a secret.
#include <gtest/gtest.h>

#include "core/stages/Stages.h"
#include "support/TestEnvironment.h"

namespace {

TEST(TraceStage, OneLineWithTheOutcomeAndNoSecret) {
  struct Case {
    bool fromCache;
    bool cacheable;
    int status;
    palvora::platform::TransportFailure failure;
    int attempts;
    const char* says;
  };
  using palvora::platform::TransportFailure;
  const Case cases[] = {
      {false, false, 200, TransportFailure::None, 1, "-> 200, 3 bytes sent, 2 bytes received"},
      {false, true, 503, TransportFailure::None, 3, "-> 503 after 3 attempts"},
      {false, false, 0, TransportFailure::Inactivity, 1, "-> no reply (inactivity"},
      {true, true, 200, TransportFailure::None, 0, "-> from the cache, 0 bytes sent"},
  };
  for (const Case& c : cases) {
    palvora::testing::LogCapture log;
    palvora::platform::setLogLevel(palvora::platform::LogLevel::Debug);
    std::vector<std::string> lines;
    palvora::platform::setLogSink([&](const std::string& line) { lines.push_back(line); });
    palvora::detail::Reply reply;
    reply.method = "POST";
    reply.url = "http://h/x?st=secret-token&sdk=ios&password=pw&a=1";
    reply.http.status = c.status;
    reply.http.failure = c.failure;
    reply.http.body = {'{', '}'};
    reply.fromCache = c.fromCache;
    reply.attempts = c.attempts;
    palvora::detail::stages::trace(reply, c.cacheable, c.fromCache ? 0 : 3,
                                   std::chrono::steady_clock::now());
    palvora::platform::setLogSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("POST http://h/x?st=***&sdk=ios&password=***&a=1"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
  }
}

}  // namespace
