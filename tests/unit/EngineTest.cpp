// The engine seam: an engine's requests carry what they captured from it, and the refusals a
// newcomer meets say which setup step went wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/Engine.h"
#include "core/Operations.h"
#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraService.h"
#include "support/RecordingTransport.h"
#include "support/TestEnvironment.h"

namespace {

using palvora::detail::Call;
using palvora::detail::Engine;
using palvora::detail::Operations;
using palvora::testing::LogCapture;
using palvora::testing::RecordingTransport;

class EngineTest : public palvora::testing::UnitTest {
 protected:
  // An engine of its own, at another address, answering through its own recording transport.
  std::shared_ptr<Engine> engineWith(std::shared_ptr<RecordingTransport> recording) {
    auto engine = std::make_shared<Engine>();
    engine->setServiceBaseUrl("http://127.0.0.1:9001");
    engine->setTransport(std::move(recording));
    return engine;
  }
};

// A request takes its engine's address, key, options and transport when it is built; the
// default engine and its transport see nothing of it, and a change afterwards applies to the
// next request only.
TEST_F(EngineTest, RequestsCarryWhatTheyCapturedFromTheirOwnEngine) {
  auto own = std::make_shared<RecordingTransport>();
  auto engine = engineWith(own);
  engine->setApiKey("other-key");
  own->setDefault(std::string(R"({"entry":[],"totalResults":3})"));

  std::optional<PalvoraError> error;
  auto query = PalvoraService::initWithName("Book");
  EXPECT_EQ(Operations::count(*query, Call::on(engine), &error), 3);
  EXPECT_FALSE(error);
  ASSERT_EQ(own->count(), 1u);
  EXPECT_EQ(
      own->last().url.rfind("http://127.0.0.1:9001/social/rest/content/search?st=other-key&", 0),
      0u)
      << own->last().url;
  EXPECT_EQ(transport->count(), 0u) << "the default engine's transport saw nothing";

  // A session's token goes with its call; the engine's own token stays the API key.
  Call asUser = Call::on(engine);
  asUser.credential = "ann-token";
  Operations::count(*query, asUser, &error);
  EXPECT_NE(own->last().url.find("?st=ann-token&"), std::string::npos) << own->last().url;
  EXPECT_EQ(engine->currentToken(), "other-key");

  // A request built before a change keeps what it captured.
  palvora::detail::Request built =
      palvora::detail::requestTo(Call::on(engine), "GET", PALVORA_SERVICE_BASE_URL "/x");
  engine->setServiceBaseUrl("http://127.0.0.1:9002");
  palvora::detail::perform(std::move(built));
  EXPECT_EQ(own->last().url.rfind("http://127.0.0.1:9001/x?", 0), 0u) << own->last().url;
  Operations::count(*query, Call::on(engine), &error);
  EXPECT_EQ(own->last().url.rfind("http://127.0.0.1:9002/", 0), 0u) << own->last().url;

  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);
  EXPECT_EQ(PalvoraClient::serviceBaseUrl(), PALVORA_SERVICE_BASE_URL);
}

// Each setup mistake says what went wrong in detail(), under the code the operation names.
TEST_F(EngineTest, SetupMistakesExplainThemselves) {
  struct Case {
    const char* name;
    bool withKey;
    int status;
    std::string body;
    std::string contentType;
    std::string inDetail;
    bool logged;
  };
  const Case cases[] = {
      {"before initWithApiKey", false, 401,
       R"x({"error":{"message":"missing security token (st)"}})x", "application/json",
       "PalvoraClient::initWithApiKey was not called", true},
      {"a key the service does not know", true, 401,
       R"({"error":{"message":"unknown security token"}})", "application/json",
       "the service does not know the API key or token", false},
      {"another server's 404 page", true, 404, "<html>Not Found</html>", "text/html",
       "no Palvora service answered at http://127.0.0.1:9001", false},
      {"another server's empty 501", true, 501, "", "", "no Palvora service answered at", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_shared<RecordingTransport>();
    palvora::platform::HttpReply reply;
    reply.status = c.status;
    reply.body.assign(c.body.begin(), c.body.end());
    if (!c.contentType.empty()) reply.headers.add("Content-Type", c.contentType);
    own->replyWith(reply);
    auto engine = engineWith(own);
    if (c.withKey) engine->setApiKey("some-key");
    LogCapture log;
    std::optional<PalvoraError> error;
    auto query = PalvoraService::initWithName("Book");
    EXPECT_FALSE(Operations::search(*query, Call::on(engine), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, PalvoraError::createINVALID_REQUESTError());
    EXPECT_EQ(error->kind(), PalvoraError::Kind::ServiceRefused);
    EXPECT_FALSE(error->retryable());
    EXPECT_NE(error->detail().find(c.inDetail), std::string::npos) << error->detail();
    std::size_t warnings = 0;
    for (const std::string& line : log.lines()) {
      if (line.find("initWithApiKey was not called") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, c.logged ? 1u : 0u);
  }
}

// The version is the one the build (and so the package) carries.
TEST(LibraryVersion, IsTheProjectVersion) {
  std::ifstream file(std::string(PALVORA_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << file.rdbuf();
  const std::string cmake = text.str();
  const std::string marker = "project(palvora VERSION ";
  const std::size_t at = cmake.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + marker.size();
  const std::string version =
      cmake.substr(from, cmake.find_first_not_of("0123456789.", from) - from);
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(PalvoraClient::version(), version);
}

}  // namespace
