// The transport stage: the request value becomes the transport's request with the limits the
// request captured, and a cancelled request sends nothing.
#include <gtest/gtest.h>

#include "core/stages/Stages.h"
#include "support/TestEnvironment.h"
#include "unit/stages/StageFixture.h"

namespace {

using namespace std::chrono_literals;
using palvora::testing::RecordingTransport;
using palvora::testing::stageRequest;

class TransportStage : public palvora::testing::UnitTest {};

TEST_F(TransportStage, CarriesTheCapturedLimitsAndMovesTheBody) {
  std::shared_ptr<palvora::detail::Engine> engine;
  auto own = std::make_shared<RecordingTransport>();
  PalvoraClientOptions options;
  options.connectTimeout = 1111ms;
  options.inactivityTimeout = 2222ms;
  options.deadline = 3333ms;
  options.maxReplyBytes = 4444;
  // Built before the change: keeps the options it captured.
  auto first = stageRequest("POST", "/x", "http://127.0.0.1:9201", own, &engine);
  engine->setOptions(options);
  auto request = palvora::detail::requestTo(palvora::detail::Call::on(engine), "POST",
                                            std::string(PALVORA_SERVICE_BASE_URL) + "/x");
  request.body = palvora::platform::Bytes{'{', '}'};
  request.isWrite = true;
  request.uploadProgress = [](std::uint64_t, std::uint64_t) {};

  palvora::platform::HttpRequest http = palvora::detail::stages::httpRequestOf(request, "u");
  EXPECT_EQ(http.url, "u");
  EXPECT_EQ(http.connectTimeout, 1111ms);
  EXPECT_EQ(http.inactivityTimeout, 2222ms);
  EXPECT_EQ(http.deadline, 3333ms);
  EXPECT_EQ(http.maxReplyBytes, 4444u);
  EXPECT_FALSE(http.mayReuseConnection) << "a write goes on a fresh connection";
  ASSERT_TRUE(http.body);
  EXPECT_EQ(http.body->size(), 2u);
  EXPECT_TRUE(!request.body || request.body->empty()) << "moved, not copied";
  EXPECT_FALSE(http.uploadProgress) << "progress belongs to a request with a file";
  EXPECT_EQ(http.contentType, "application/json");

  // The first request kept the default options it captured.
  palvora::platform::HttpRequest before = palvora::detail::stages::httpRequestOf(first, "v");
  EXPECT_EQ(before.deadline, PalvoraClientOptions().deadline);
}

TEST_F(TransportStage, ACancelledRequestSendsNothing) {
  auto own = std::make_shared<RecordingTransport>();
  own->setDefault(std::string("{}"));
  auto request = stageRequest("GET", "/x", "http://127.0.0.1:9202", own);
  palvora::platform::HttpRequest http = palvora::detail::stages::httpRequestOf(request, "u");
  EXPECT_EQ(palvora::detail::stages::sendOnce(request, http).status, 200);
  http.cancellation = std::make_shared<palvora::platform::CancellationToken>();
  http.cancellation->cancel();
  EXPECT_EQ(palvora::detail::stages::sendOnce(request, http).failure,
            palvora::platform::TransportFailure::Cancelled);
  EXPECT_EQ(own->count(), 1u);
}

}  // namespace
