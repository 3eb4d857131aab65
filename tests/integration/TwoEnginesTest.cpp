// Two engines in one process, each with its own service (an emulator of its own), API key,
// cache, credential store and signed-in user, used at the same time from two threads: no
// request of one reaches the other's service, and neither touches the default engine.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Engine.h"
#include "core/Operations.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraUser.h"
#include "platform/PlatformDefaults.h"
#include "support/Emulator.h"
#include "support/RecordingTransport.h"

namespace {

using palvora::detail::Call;
using palvora::detail::Engine;
using palvora::detail::Operations;
using palvora::testing::EmulatorProcess;
using palvora::testing::TempDir;
using Error = std::optional<PalvoraError>;

// One client's side: its emulator, its engine and what its thread saw.
struct Side {
  std::string name;
  std::string apiKey;
  std::unique_ptr<EmulatorProcess> emulator;
  std::unique_ptr<TempDir> dir;
  std::shared_ptr<Engine> engine;
  std::string userToken;
  std::vector<std::string> failures;
  std::set<std::string> createdPaths;
  std::set<std::string> foundPaths;
  std::int64_t count = -1;

  void fail(const std::string& what, const Error& error) {
    failures.push_back(what + ": " + (error ? error->domain() + " " + error->detail() : "?"));
  }

  // Registers and signs in a user, creates notes as that user, then searches (through the
  // engine's cache policy, twice, so the second answer can come from its cache) and counts.
  void run() {
    const Call call = Call::on(engine);
    auto user = PalvoraUser::init();
    user->setNickname(name);
    user->setEmail(name + "@example.com");
    user->setPassword("secret-" + name);
    Error error;
    if (!Operations::registerUser(*user, call, &error)) return fail("register", error);
    auto signedIn =
        Operations::loginWithEmail(call, name + "@example.com", "secret-" + name, &error);
    if (!signedIn || !signedIn->securityToken()) return fail("sign-in", error);
    userToken = *signedIn->securityToken();

    Call asUser = call;
    asUser.credential = userToken;
    for (int i = 0; i < 5; ++i) {
      auto note = PalvoraContent::initWithObjectName("Note");
      note->add("side", name);
      note->add("i", i);
      if (!Operations::create(*note, asUser, &error)) return fail("create", error);
      createdPaths.insert(note->path().value_or("?"));
    }
    for (int round = 0; round < 2; ++round) {
      auto query = PalvoraService::initWithName("Note");
      query->setMax(50);
      auto found = Operations::search(*query, call, &error);
      if (!found) return fail("search", error);
      for (const auto& content : *found) foundPaths.insert(content->path().value_or("?"));
    }
    auto query = PalvoraService::initWithName("Note");
    count = Operations::count(*query, call, &error);
    if (error) fail("count", error);
  }
};

class TwoEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = makeSide("ann", "engine-a-key", CacheTypeCacheElseNetwork);
    b_ = makeSide("bob", "engine-b-key", 0);
  }

  static std::unique_ptr<Side> makeSide(const std::string& name, const std::string& key,
                                        std::int32_t policy) {
    auto side = std::make_unique<Side>();
    side->name = name;
    side->apiKey = key;
    EmulatorProcess::Launch launch;
    launch.apiKeys = {key};
    // The log shows credentials as sent, so that it can say whose each request was.
    launch.extraArgs = {"--request-log-secrets"};
    side->emulator = EmulatorProcess::launch(launch);
    side->dir = std::make_unique<TempDir>();
    side->engine = std::make_shared<Engine>();
    side->engine->setApiKey(key);
    side->engine->setServiceBaseUrl(side->emulator->url());
    side->engine->setCachePolicy(policy);
    side->engine->setTransport(palvora::platform::detail::makeDefaultTransport());
    side->engine->setCacheDirectory(
        palvora::platform::makeFileCacheDirectory(side->dir->path() / "cache"));
    side->engine->setCredentials(palvora::platform::makeFileCredentialStore(
        side->dir->path() / "config" / "credentials.json"));
    side->engine->setPreferences(palvora::platform::makeFilePreferencesStore(
        side->dir->path() / "config" / "preferences.json"));
    return side;
  }

  // The credential of a logged request: the value of st or apiKey in its target or body.
  static std::set<std::string> credentialsIn(const nlohmann::json& line) {
    std::set<std::string> found;
    for (const char* field : {"target", "body"}) {
      if (!line.contains(field) || !line[field].is_string()) continue;
      const std::string text = line[field].get<std::string>();
      for (const auto& [key, value] :
           palvora::testing::queryPairs(text.find('?') == std::string::npos ? "?" + text : text)) {
        if (key == "st" || key == "apiKey") found.insert(palvora::testing::percentDecode(value));
      }
    }
    return found;
  }

  std::unique_ptr<Side> a_;
  std::unique_ptr<Side> b_;
};

TEST_F(TwoEnginesTest, EachEngineTalksOnlyToItsOwnServiceWithItsOwnKeyCacheAndUser) {
  const std::optional<std::string> defaultToken = PalvoraClient::currentSecurityToken();
  const std::string defaultAddress = PalvoraClient::serviceBaseUrl();
  const std::shared_ptr<PalvoraUser> defaultUser = PalvoraCache::getUserFromCacheWithKey();

  std::thread first([&] { a_->run(); });
  std::thread second([&] { b_->run(); });
  first.join();
  second.join();

  for (Side* side : {a_.get(), b_.get()}) {
    SCOPED_TRACE(side->name);
    EXPECT_EQ(side->failures, std::vector<std::string>());
    EXPECT_EQ(side->createdPaths.size(), 5u);
    // Each service holds only its own application's notes.
    EXPECT_EQ(side->foundPaths, side->createdPaths);
    EXPECT_EQ(side->count, 5);
    // The signed-in user's token is in its own engine's credential store.
    EXPECT_EQ(side->engine->credentials()->read(palvora::detail::kSecurityTokenItem),
              side->userToken);
    // So is its record, in the engine's own preferences.
    std::shared_ptr<PalvoraUser> record = palvora::detail::currentUserOf(*side->engine);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->email(), side->name + "@example.com");
  }
  // The engine with a cache policy kept its search in its own cache directory.
  std::optional<std::vector<std::string>> cached = a_->engine->cacheDirectory()->list();
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->empty());

  // Every request each emulator logged carried only its own side's key or user token.
  for (Side* side : {a_.get(), b_.get()}) {
    SCOPED_TRACE(side->name);
    const Side* other = side == a_.get() ? b_.get() : a_.get();
    const std::set<std::string> own = {side->apiKey, side->userToken};
    std::vector<nlohmann::json> log = side->emulator->requestLog();
    std::size_t seen = 0;
    for (const nlohmann::json& line : log) {
      const std::string target = line.value("target", std::string());
      if (target.rfind("/admin/", 0) == 0 || target == "/health") continue;
      for (const std::string& credential : credentialsIn(line)) {
        ++seen;
        EXPECT_TRUE(own.count(credential)) << target;
        EXPECT_NE(credential, other->apiKey) << target;
        EXPECT_NE(credential, other->userToken) << target;
      }
    }
    // Registration, sign-in, five creates of two requests each, the searches and the count.
    EXPECT_GE(seen, 14u);
  }
  // The first engine's second search came from its cache: its service saw one search fewer.
  auto searchesIn = [](const Side& side) {
    std::size_t n = 0;
    for (const nlohmann::json& line : side.emulator->requestLog()) {
      const std::string target = line.value("target", std::string());
      if (target.find("/social/rest/content/search") == 0) ++n;
    }
    return n;
  };
  EXPECT_EQ(searchesIn(*a_) + 1, searchesIn(*b_));

  // The default engine is as it was, its signed-in user's record included.
  std::shared_ptr<PalvoraUser> defaultAfter = PalvoraCache::getUserFromCacheWithKey();
  EXPECT_EQ(defaultAfter != nullptr, defaultUser != nullptr);
  if (defaultAfter && defaultUser) {
    EXPECT_EQ(defaultAfter->email(), defaultUser->email());
  }
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), defaultToken);
  EXPECT_EQ(PalvoraClient::serviceBaseUrl(), defaultAddress);
}

}  // namespace
