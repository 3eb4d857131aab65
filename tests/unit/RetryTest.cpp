// Retries of reads at the transport step: the Retry-After forms, the one deadline over every
// attempt, and a Retry-After that replaces the backoff.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "support/TestEnvironment.h"

namespace palvora::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

platform::HttpReply unavailable(std::optional<std::string> retryAfter = std::nullopt) {
  platform::HttpReply reply;
  reply.status = 503;
  if (retryAfter) reply.headers.add("retry-after", *retryAfter);
  return reply;
}

TEST(RetryAfter, ReadsSecondsAndHttpDates) {
  // 2026-12-21 03:00:00 UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797822000));
  struct Case {
    std::optional<std::string> header;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {"0", 0ms},
      {" 120 ", 120s},
      {"99999999999999999999999", milliseconds(100000000000)},  // read as very long
      {"Mon, 21 Dec 2026 03:00:30 GMT", 30s},
      {"Mon, 21 Dec 2026 02:59:00 GMT", 0ms},  // a date already past: no wait
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0ms},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Mon, 21 Foo 2026 03:00:30 GMT", std::nullopt},
      {"Mon, 21 Dec 2026 03:00:30 UTC", std::nullopt},
      {"Mon, 21 Dec 2026 25:00:30 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(detail::retryAfterOf(unavailable(c.header), now), c.wait);
  }
}

// Answers every request with the next scripted reply (the last one again once they run out)
// and records the deadline each attempt was given.
class ScriptedTransport : public platform::HttpTransport {
 public:
  explicit ScriptedTransport(std::vector<platform::HttpReply> replies)
      : replies_(std::move(replies)) {}

  platform::HttpReply perform(const platform::HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.push_back(request.deadline);
    const std::size_t at = std::min(deadlines_.size(), replies_.size()) - 1;
    return replies_[at];
  }
  std::vector<milliseconds> deadlines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deadlines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::HttpReply> replies_;
  std::vector<milliseconds> deadlines_;
};

class RetryTest : public UnitTest {
 protected:
  std::shared_ptr<ScriptedTransport> script(std::vector<platform::HttpReply> replies) {
    auto scripted = std::make_shared<ScriptedTransport>(std::move(replies));
    platform::setTransport(scripted);
    return scripted;
  }
  static detail::Reply read() {
    detail::Request request = detail::requestTo("POST", "http://127.0.0.1:9/search");
    request.idempotent = true;
    return detail::perform(std::move(request));
  }
};

// Attempts stop once the next wait would pass the deadline, or after 10; every attempt gets
// only what is left of the deadline.
TEST_F(RetryTest, OneDeadlineCoversEveryAttempt) {
  auto transport = script({unavailable()});
  PalvoraClientOptions options;
  options.maxAttempts = 1000;  // read as 10
  options.deadline = 400ms;
  options.retryDelay = 100ms;  // each wait 50 to 100 ms
  options.maxRetryDelay = 100ms;
  PalvoraClient::setOptions(options);
  detail::Reply reply = read();
  EXPECT_EQ(reply.http.status, 503);
  const std::vector<milliseconds> deadlines = transport->deadlines();
  ASSERT_GE(deadlines.size(), 2u);
  EXPECT_LE(deadlines.size(), 8u) << "the deadline ends them before the 10 attempts allowed";
  EXPECT_EQ(static_cast<std::size_t>(reply.attempts), deadlines.size());
  EXPECT_LE(deadlines.front(), options.deadline);
  for (std::size_t i = 1; i < deadlines.size(); ++i) {
    EXPECT_LE(deadlines[i], deadlines[i - 1] - 50ms) << "attempt " << i + 1;
  }

  // With waits of nothing and a deadline far away, the cap ends them.
  transport = script({unavailable()});
  options.deadline = 60s;
  options.retryDelay = 0ms;
  PalvoraClient::setOptions(options);
  EXPECT_EQ(read().attempts, 10);
  EXPECT_EQ(transport->deadlines().size(), 10u);
}

// A Retry-After replaces the backoff, whether shorter or longer; a backoff or a Retry-After
// that would end past the deadline ends the retries. Writes and unmarked requests are sent
// once whatever the reply.
TEST_F(RetryTest, RetryAfterReplacesTheBackoffAndWritesAreSentOnce) {
  platform::HttpReply ok;
  ok.status = 200;
  struct Case {
    const char* name;
    std::optional<std::string> retryAfter;
    milliseconds retryDelay;
    bool isWrite;
    bool idempotent;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"no Retry-After, a backoff past the deadline", std::nullopt, 20s, false, true, 1},
      {"Retry-After: 0 in place of that backoff", "0", 20s, false, true, 2},
      {"Retry-After past the deadline", "11", 1ms, false, true, 1},
      {"a write", "0", 1ms, true, true, 1},
      {"a request not marked idempotent", "0", 1ms, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = script({unavailable(c.retryAfter), ok});
    PalvoraClientOptions options;
    options.maxAttempts = 3;
    options.deadline = 10s;
    options.retryDelay = c.retryDelay;
    options.maxRetryDelay = c.retryDelay;
    PalvoraClient::setOptions(options);
    detail::Request request = detail::requestTo("POST", "http://127.0.0.1:9/x");
    request.isWrite = c.isWrite;
    request.idempotent = c.idempotent;
    detail::Reply reply = detail::perform(std::move(request));
    EXPECT_EQ(transport->deadlines().size(), c.attempts);
    EXPECT_EQ(reply.http.status, c.attempts == 2 ? 200 : 503);
  }
}

}  // namespace
}  // namespace palvora::testing
