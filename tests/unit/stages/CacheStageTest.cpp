// The cache stage: the captured policy decides between the cache and the network, and an
// application's own directory gets the writer behind the caller and the parsed-entry memory as
// the default one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

// An application's directory kept in memory that records every call: which entry was written
// with what on which thread, and how often entries were read. Writes can be held at a gate, so
// that a test sees what the library does while an entry is being written. With `stamps` it
// names a version of each entry (a number bumped by every write).
class RecordingDirectory : public palvora::platform::CacheDirectory {
 public:
  using Bytes = palvora::platform::Bytes;
  struct Write {
    std::string name;
    std::string bytes;
    std::thread::id thread;
  };

  explicit RecordingDirectory(bool stamps) : stamps_(stamps) {}

  std::optional<std::vector<std::string>> list() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : files_) names.push_back(name);
    return names;
  }
  std::optional<Bytes> read(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    return found->second.first;
  }
  bool write(const std::string& name, const Bytes& bytes) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    writes_.push_back({name, std::string(bytes.begin(), bytes.end()), std::this_thread::get_id()});
    files_[name] = {bytes, ++version_};
    return true;
  }
  bool remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.erase(name) == 1;
  }
  std::optional<std::string> stamp(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = files_.find(name);
    if (!stamps_ || found == files_.end()) return std::nullopt;
    return std::to_string(found->second.second);
  }

  // Holds every write at the gate until open() (writes already past it are not held).
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The writes started so far, and a wait until `count` have started.
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  void awaitWrites(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  std::vector<Write> writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  const bool stamps_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  int reads_ = 0;
  std::uint64_t version_ = 0;
  std::map<std::string, std::pair<Bytes, std::uint64_t>> files_;
  std::vector<Write> writes_;
};

palvora::platform::Bytes bytesOf(const std::string& text) {
  return palvora::platform::Bytes(text.begin(), text.end());
}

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
  palvora::platform::detail::drainCacheWrites();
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

// An application's directory is written behind the caller, by the library's one writer
// through its own write(): while a write is held, the caller goes on, a read answers the
// queued bytes, repeated stores of one entry are coalesced (the last wins), and a removal or a
// direct write meeting a queued entry takes its place.
TEST_F(CacheStage, AnApplicationsDirectoryIsWrittenBehindTheCaller) {
  auto directory = std::make_shared<RecordingDirectory>(false);
  const std::string a = PalvoraCache::entryFileName("a");
  const std::string b = PalvoraCache::entryFileName("b");
  const std::string c = PalvoraCache::entryFileName("c");
  namespace core = palvora::detail;

  // The gate is open again whatever fails, so that nothing waits on it for ever.
  struct Reopen {
    RecordingDirectory& directory;
    ~Reopen() { directory.open(); }
  } reopen{*directory};
  directory->close();
  ASSERT_TRUE(core::storeEntryBehind(directory, a, bytesOf("a1")));
  directory->awaitWrites(1);  // the writer holds "a1" at the gate; the caller has returned
  ASSERT_TRUE(core::storeEntryBehind(directory, a, bytesOf("a2")));
  ASSERT_TRUE(core::storeEntryBehind(directory, a, bytesOf("a3")));
  ASSERT_TRUE(core::storeEntryBehind(directory, b, bytesOf("b1")));
  ASSERT_TRUE(core::storeEntryBehind(directory, c, bytesOf("c1")));
  EXPECT_EQ(core::readEntry(directory, a), bytesOf("a3"));
  EXPECT_EQ(core::readEntry(directory, b), bytesOf("b1"));
  std::optional<std::vector<std::string>> names = core::listEntries(directory);
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), b), 1);
  EXPECT_TRUE(directory->writes().empty());
  EXPECT_EQ(directory->reads(), 0) << "queued entries are answered without the directory";

  // The removal waits for the write in progress, then drops "c1" (or removes it, written).
  std::thread removal([&] { EXPECT_TRUE(core::removeEntry(directory, c)); });
  directory->open();
  removal.join();
  palvora::platform::detail::drainCacheWrites();

  std::map<std::string, std::vector<std::string>> written;
  for (const RecordingDirectory::Write& write : directory->writes()) {
    EXPECT_NE(write.thread, std::this_thread::get_id()) << write.bytes;
    written[write.name].push_back(write.bytes);
  }
  EXPECT_EQ(written[a], (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(written[b], (std::vector<std::string>{"b1"}));
  EXPECT_LE(written[c].size(), 1u);
  EXPECT_EQ(core::readEntry(directory, a), bytesOf("a3"));
  EXPECT_FALSE(core::readEntry(directory, c).has_value());
  EXPECT_FALSE(directory->read(c).has_value());

  // A direct write made after a queued one wins.
  directory->close();
  const int before = directory->started();
  ASSERT_TRUE(core::storeEntryBehind(directory, b, bytesOf("b2")));
  directory->awaitWrites(before + 1);
  ASSERT_TRUE(core::storeEntryBehind(directory, b, bytesOf("b3")));
  std::thread direct([&] { EXPECT_TRUE(core::writeEntry(directory, b, bytesOf("b4"))); });
  directory->open();
  direct.join();
  palvora::platform::detail::drainCacheWrites();
  EXPECT_EQ(core::readEntry(directory, b), bytesOf("b4"));
  EXPECT_EQ(directory->read(b), bytesOf("b4"));
  EXPECT_EQ(directory->writes().back().bytes, "b4");
}

// A wrapper over the default directory calls it directly, past the cache: the default
// directory's own operations still see its queued entries and replace them, so a read through
// the wrapper answers the queued bytes and a write through it is the last change made.
TEST_F(CacheStage, AWrapperOverTheDefaultDirectoryKeepsTheWritersGuarantees) {
  auto files = palvora::platform::makeFileCacheDirectory(dir->path() / "wrapped");
  auto wrapper = std::make_shared<PassThrough>(files);
  const std::string name = PalvoraCache::entryFileName("wrapped");
  namespace core = palvora::detail;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string queued = "queued " + std::to_string(round);
    const std::string direct = "direct " + std::to_string(round);
    ASSERT_TRUE(core::storeEntryBehind(files, name, bytesOf(queued)));
    EXPECT_EQ(wrapper->read(name), bytesOf(queued));
    ASSERT_TRUE(core::writeEntry(wrapper, name, bytesOf(direct)));
    palvora::platform::detail::drainCacheWrites();
    EXPECT_EQ(files->read(name), bytesOf(direct));
  }
  ASSERT_TRUE(core::storeEntryBehind(files, name, bytesOf("removed")));
  EXPECT_TRUE(core::removeEntry(wrapper, name));
  palvora::platform::detail::drainCacheWrites();
  EXPECT_FALSE(files->read(name).has_value());
}

// Through the stage: a reply is written behind the caller to any directory; a directory that
// names versions (stamp()) has its hits answered from memory without reading the entry, and a
// changed entry is read again; one that names none is read on every hit.
TEST_F(CacheStage, ADirectoryStampSparesTheReadOfAHit) {
  const std::string key = "http://127.0.0.1:9301/s?stamp";
  const std::string name = PalvoraCache::entryFileName(key);
  for (const bool stamps : {true, false}) {
    SCOPED_TRACE(stamps ? "stamps" : "no stamps");
    auto directory = std::make_shared<RecordingDirectory>(stamps);
    auto fill = search(0, directory);
    palvora::detail::stages::throughCache(fill, key, network(200, R"({"entry":[1]})"));
    palvora::platform::detail::drainCacheWrites();
    ASSERT_EQ(directory->writes().size(), 1u);
    EXPECT_NE(directory->writes()[0].thread, std::this_thread::get_id());

    for (int hit = 0; hit < 3; ++hit) {
      auto again = search(CacheTypeCacheOnly, directory);
      palvora::detail::Reply reply =
          palvora::detail::stages::throughCache(again, key, network(200, "{}"));
      ASSERT_TRUE(reply.fromCache);
      EXPECT_EQ(reply.remembered() != nullptr, hit > 0) << hit;
    }
    // The first hit reads the entry; with stamps, the later ones read nothing.
    EXPECT_EQ(directory->reads(), stamps ? 1 : 3);

    directory->write(name, bytesOf(R"({"entry":[2]})"));
    auto after = search(CacheTypeCacheOnly, directory);
    palvora::detail::Reply reply =
        palvora::detail::stages::throughCache(after, key, network(200, "{}"));
    ASSERT_TRUE(reply.json());
    EXPECT_EQ(*reply.json(), nlohmann::json::parse(R"({"entry":[2]})"));
    EXPECT_EQ(reply.remembered(), nullptr);
  }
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
