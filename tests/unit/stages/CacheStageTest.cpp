// The cache stage: the captured policy decides between the cache and the network, and an
// application's own directory gets the parsed-entry memory as the default one does.
#include <gtest/gtest.h>

#include "core/CacheMemory.h"
#include "core/stages/Stages.h"
#include "palvora/PalvoraCache.h"
#include "platform/AtomicFile.h"
#include "support/TestEnvironment.h"
#include "unit/stages/StageFixture.h"

namespace {

using palvora::testing::RecordingTransport;
using palvora::testing::stageRequest;

// An application's directory that hands every call on (and counts the writes).
class PassThrough : public palvora::platform::CacheDirectory {
 public:
  explicit PassThrough(std::shared_ptr<palvora::platform::CacheDirectory> inner)
      : inner_(std::move(inner)) {}
  std::optional<std::vector<std::string>> list() override { return inner_->list(); }
  std::optional<palvora::platform::Bytes> read(const std::string& name) override {
    return inner_->read(name);
  }
  bool write(const std::string& name, const palvora::platform::Bytes& bytes) override {
    ++writes;
    return inner_->write(name, bytes);
  }
  bool remove(const std::string& name) override { return inner_->remove(name); }
  int writes = 0;

 private:
  std::shared_ptr<palvora::platform::CacheDirectory> inner_;
};

class CacheStage : public palvora::testing::UnitTest {
 protected:
  // A cacheable search of its own engine with `policy`, through `directory`.
  palvora::detail::Request search(std::int32_t policy,
                                  std::shared_ptr<palvora::platform::CacheDirectory> directory) {
    std::shared_ptr<palvora::detail::Engine> engine;
    stageRequest("POST", "/s", "http://127.0.0.1:9301", std::make_shared<RecordingTransport>(),
                 &engine);
    engine->setCachePolicy(policy);
    engine->setCacheDirectory(std::move(directory));
    auto request = palvora::detail::requestTo(palvora::detail::Call::on(engine), "POST",
                                              std::string(PALVORA_SERVICE_BASE_URL) + "/s");
    request.cacheable = true;
    return request;
  }

  // A network side answering `status` with `body`, counting its calls.
  palvora::detail::stages::Send network(int status, std::string body) {
    return [this, status, body](std::string url) {
      ++sent;
      palvora::detail::Reply reply;
      reply.method = "POST";
      reply.url = std::move(url);
      reply.http.status = status;
      reply.http.body.assign(body.begin(), body.end());
      return reply;
    };
  }

  int sent = 0;
};

TEST_F(CacheStage, AnApplicationsDirectoryGetsTheParsedEntryMemory) {
  auto wrapper = std::make_shared<PassThrough>(
      palvora::platform::makeFileCacheDirectory(dir->path() / "own-cache"));
  const std::int32_t policy = CacheTypeCacheElseNetwork;
  const std::string key = "http://127.0.0.1:9301/s?k";

  auto first = search(policy, wrapper);
  palvora::detail::Reply stored =
      palvora::detail::stages::throughCache(first, key, network(200, R"({"entry":[1]})"));
  EXPECT_FALSE(stored.fromCache);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(wrapper->writes, 1);

  // The first hit reads and parses the entry; the next ones are recognised by their bytes.
  for (int hit = 0; hit < 3; ++hit) {
    auto again = search(policy, wrapper);
    palvora::detail::Reply reply =
        palvora::detail::stages::throughCache(again, key, network(200, "{}"));
    EXPECT_TRUE(reply.fromCache);
    ASSERT_TRUE(reply.json());
    EXPECT_EQ(*reply.json(), nlohmann::json::parse(R"({"entry":[1]})"));
    EXPECT_EQ(reply.remembered() != nullptr, hit > 0) << hit;
  }
  EXPECT_EQ(sent, 1);

  // An entry changed behind the library is read afresh, never answered from memory.
  const std::string changed = R"({"entry":[2]})";
  wrapper->write(PalvoraCache::entryFileName(key),
                 palvora::platform::Bytes(changed.begin(), changed.end()));
  auto after = search(policy, wrapper);
  palvora::detail::Reply reply =
      palvora::detail::stages::throughCache(after, key, network(200, "{}"));
  ASSERT_TRUE(reply.json());
  EXPECT_EQ(*reply.json(), nlohmann::json::parse(changed));
  EXPECT_EQ(reply.remembered(), nullptr);
}

TEST_F(CacheStage, ThePolicyTheRequestCapturedDecides) {
  auto files = palvora::platform::makeFileCacheDirectory(dir->path() / "policies");
  const std::string key = "http://127.0.0.1:9301/s?p";

  auto only = search(CacheTypeCacheOnly, files);
  palvora::detail::Reply miss =
      palvora::detail::stages::throughCache(only, key, network(200, "{}"));
  EXPECT_TRUE(miss.cacheMiss);
  EXPECT_EQ(sent, 0) << "cache only never sends";

  auto fill = search(0, files);
  palvora::detail::stages::throughCache(fill, key, network(200, R"({"entry":[]})"));
  EXPECT_EQ(sent, 1);
  palvora::platform::detail::drainCacheWrites();

  // The network stands in first; on a 503 the cache answers.
  auto fallback = search(CacheTypeNetworkElseCache, files);
  palvora::detail::Reply answered =
      palvora::detail::stages::throughCache(fallback, key, network(503, "busy"));
  EXPECT_EQ(sent, 2);
  EXPECT_TRUE(answered.fromCache);

  // A refusal is reported, not covered by the cache.
  auto refused = search(CacheTypeNetworkElseCache, files);
  palvora::detail::Reply refusal =
      palvora::detail::stages::throughCache(refused, key, network(401, R"({"error":"no"})"));
  EXPECT_FALSE(refusal.fromCache);
  EXPECT_EQ(refusal.http.status, 401);

  // Not cacheable: straight to the network whatever the policy.
  auto plain = search(CacheTypeCacheOnly, files);
  plain.cacheable = false;
  palvora::detail::stages::throughCache(plain, key, network(200, "{}"));
  EXPECT_EQ(sent, 4);
}

}  // namespace
