// The compose stage: the URL from the service address the request captured, never the one
// in force when it is sent.
#include <gtest/gtest.h>

#include "core/stages/Stages.h"
#include "palvora/PalvoraClient.h"
#include "support/TestEnvironment.h"
#include "unit/stages/StageFixture.h"

namespace {

using palvora::testing::RecordingTransport;
using palvora::testing::stageRequest;

class ComposeStage : public palvora::testing::UnitTest {};

TEST_F(ComposeStage, UsesTheCapturedAddressAndEscapesEachPart) {
  std::shared_ptr<palvora::detail::Engine> engine;
  auto request = stageRequest("GET", "/social/rest/content/get", "http://127.0.0.1:9101",
                              std::make_shared<RecordingTransport>(), &engine);
  request.joinCredentialToQuery = true;
  request.leading = {{"path", "/a b/c?d&e"}, {"max", "5"}};
  request.parameters = {{"z", "1 2"}, {"a", "x&y"}};
  // A change after the request was built does not reach it.
  engine->setServiceBaseUrl("http://127.0.0.1:9102");
  PalvoraClient::setServiceBaseUrl("http://127.0.0.1:9103");
  EXPECT_EQ(palvora::detail::composeUrl(request),
            "http://127.0.0.1:9101/social/rest/content/get?path=/a%20b/c%3Fd%26e&max=5"
            "&st=stage-key&sdk=ios&sdkVersion=v.1.1.0&a=x%26y&z=1%202");
}

TEST_F(ComposeStage, OtherAddressesStayAndAMalformedAddressComposesNothing) {
  auto request =
      stageRequest("GET", "/x", "not an address", std::make_shared<RecordingTransport>());
  EXPECT_EQ(palvora::detail::composeUrl(request), std::nullopt);
  request.url = "https://photos.example/p/1/org";
  request.authenticated = false;
  EXPECT_EQ(palvora::detail::composeUrl(request), "https://photos.example/p/1/org");
}

}  // namespace
