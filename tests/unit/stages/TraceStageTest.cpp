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

// A URL that carries a whole object is shown by its beginning and its size, in the trace line
// and in a failure's words, and no secret of it is shown, before the cut or after it.
TEST(TraceStage, AHugeUrlIsShownByItsBeginningAndItsSize) {
  palvora::detail::Reply reply;
  reply.method = "POST";
  reply.url =
      "http://h/create?st=secret-token&content=" + std::string(10u << 20, 'x') + "&password=pw";
  reply.http.failure = palvora::platform::TransportFailure::InvalidRequest;
  const std::string shown = palvora::detail::redactedUrl(reply.url);
  EXPECT_LE(shown.size(), palvora::detail::kMaxShownUrlBytes + 32);
  EXPECT_EQ(shown.rfind("http://h/create?st=***&content=xxx", 0), 0u) << shown.substr(0, 80);
  EXPECT_NE(shown.find("... (" + std::to_string(reply.url.size()) + " bytes)"), std::string::npos);
  EXPECT_EQ(shown.find("secret-token"), std::string::npos);
  EXPECT_EQ(shown.find("pw"), std::string::npos);
  const std::string words = palvora::detail::stages::describe(reply, "not formed");
  EXPECT_LT(words.size(), palvora::detail::kMaxShownUrlBytes + 64);
  EXPECT_NE(words.find(": not formed"), std::string::npos);
  // A short URL is shown whole.
  EXPECT_EQ(palvora::detail::redactedUrl("http://h/x?a=1&st=t"), "http://h/x?a=1&st=***");
  EXPECT_EQ(palvora::detail::redactedUrl("http://h/" + std::string(5000, 'p')).size(),
            palvora::detail::kMaxShownUrlBytes + std::string("... (5009 bytes)").size());
}

}  // namespace
