// The response cache files and the five cache policies of cache-enabled sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraUser.h"
#include "platform/AtomicFile.h"
#include "support/System.h"
#include "support/TestEnvironment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CacheTest : public palvora::testing::UnitTest {
 protected:
  // Lets the tests look at entry files directly, past the cache's own reads.
  std::filesystem::path cacheDir() const { return dir->path() / "cache"; }
};

TEST_F(CacheTest, EntryNameIsPrefixDigestAndSuffix) {
  std::string a = PalvoraCache::entryFileName("http://h/search?st=A");
  std::string b = PalvoraCache::entryFileName("http://h/search?st=B");
  // 47 is 11 characters of prefix, 32 of digest and 4 of suffix, which is why the checks below cut
  // at 11 and 43.
  ASSERT_EQ(a.size(), 47u);
  EXPECT_EQ(a.substr(0, 11), "Cache_Path_");
  EXPECT_EQ(a.substr(43), ".txt");
  EXPECT_TRUE(std::all_of(a.begin() + 11, a.begin() + 43,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(a, PalvoraCache::entryFileName("http://h/search?st=A"));
  EXPECT_NE(a, b);
  EXPECT_EQ(PalvoraCache::MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(PalvoraCache::MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Entry names are MD5 digests, the same on every platform (OpenSSL on POSIX systems, BCrypt on
// Windows): a cache written by one build is found by another. The test suite of RFC 1321, and
// one entry name worked out once.
TEST(CacheDigest, DigestsAndEntryNamesAreTheSameOnEveryPlatform) {
  struct Vector {
    // A std::string and not a C string because the last case holds a zero byte: the explicit
    // length of 2 keeps both of its bytes.
    std::string text;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("\x00\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(PalvoraCache::MD5(v.text), v.digest) << v.text;
  EXPECT_EQ(PalvoraCache::entryFileName("http://127.0.0.1:8765/social/rest/content/search?st=k"),
            "Cache_Path_06d0ccc1ba5e37d80812434e55bfbc67.txt");
}

TEST_F(CacheTest, StoresBytesExactlyInAPrivateFile) {
  // Chosen to show any handling as text: a zero byte would end a C string, 0xFF is not valid
  // UTF-8, and a newline grows to two bytes in text mode on Windows.
  Bytes reply = {0x00, 0xFF, '{', '}', '\n'};
  ASSERT_TRUE(PalvoraCache::addToCacheWithKey("k", reply));
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey("k"), reply);
  auto file = cacheDir() / PalvoraCache::entryFileName("k");
  EXPECT_EQ(palvora::testing::privacyProblem(file, false), "");
  EXPECT_EQ(std::filesystem::file_size(file), 5u);
  // No temporary file is left beside the entry.
  auto names = palvora::platform::cacheDirectory()->list();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 1u);
}

TEST_F(CacheTest, AbsentValueKeepsEarlierEntryAndEmptyValueIsPresent) {
  EXPECT_FALSE(PalvoraCache::getFromCacheWithKey("never").has_value());
  ASSERT_TRUE(PalvoraCache::addToCacheWithKey("k", bytes("old")));
  // No value is not the same as an empty one: it is refused with false and leaves the stored entry
  // alone.
  EXPECT_FALSE(PalvoraCache::addToCacheWithKey("k", std::nullopt));
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey("k"), bytes("old"));
  ASSERT_TRUE(PalvoraCache::addToCacheWithKey("e", Bytes{}));
  auto empty = PalvoraCache::getFromCacheWithKey("e");
  // A zero-length entry is still found, so a caller must test has_value() and not emptiness to
  // learn of a miss.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(CacheTest, ClearRemovesOnlyCacheFilesAndLogsEach) {
  PalvoraCache::addToCacheWithKey("k1", bytes("1"));
  PalvoraCache::addToCacheWithKey("k2", bytes("2"));
  std::ofstream(cacheDir() / "other.txt") << "keep";
  // The marker stands inside this name and not at its start, and the file is still removed:
  // clearing matches it anywhere in the name.
  std::ofstream(cacheDir() / "xCache_Path_y") << "remove";
  PalvoraUser user;
  user.setEmail("a@b.c");
  PalvoraCache::addUserToCacheWithKey(user);

  // Capturing starts after the set-up, so the three lines expected below belong to the two entries
  // and xCache_Path_y.
  palvora::testing::LogCapture log;
  PalvoraClient::deleteCacheResults();
  auto names = palvora::platform::cacheDirectory()->list();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"other.txt"});
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, "Cache deleted success"));
  // The stored user is not a cache entry: it is missing from the listing above and survives the
  // clear.
  ASSERT_NE(PalvoraCache::getUserFromCacheWithKey(), nullptr);
}

TEST_F(CacheTest, ClearOfAMissingDirectoryDoesNothing) {
  palvora::testing::LogCapture log;
  PalvoraCache::clearCache();
  // Nothing has been stored in this test, so there is no directory yet; that counts as nothing to
  // do, not as a failed delete.
  EXPECT_TRUE(log.lines().empty());
}

enum class State { Miss, Hit };
enum class Net { Ok, Fails };
enum class Outcome { Network, Cached, None };

// One row of the table. sends says whether the transport must be asked at all, body where the
// returned bytes come from, and ioError whether the send must report an I/O error.
struct PolicyCase {
  std::int32_t policy;
  State cache;
  Net network;
  bool sends;
  Outcome body;
  bool ioError;
};

// policy x cache state x network outcome, with what the send returns.
// Replies the sender may keep: JSON objects that are not the service's error.
const char* const kCached = R"({"entry":["cached"]})";
// Differs from the cached reply, so the bytes returned show which source answered.
const char* const kNetwork = R"({"entry":["network"]})";

// In these rows 1 reads the cache alone, 3 tries the cache and then the network, and 4 tries the
// network and falls back to the cache. 0, 2 and the unlisted values -1 and 7 ask the network and
// ignore a stored entry. With policy 1 a miss gives neither a body nor an error, since no send was
// tried.
const PolicyCase kPolicies[] = {
    {0, State::Hit, Net::Ok, true, Outcome::Network, false},
    {0, State::Miss, Net::Fails, true, Outcome::None, true},
    {0, State::Hit, Net::Fails, true, Outcome::None, true},
    {2, State::Hit, Net::Ok, true, Outcome::Network, false},
    {2, State::Hit, Net::Fails, true, Outcome::None, true},
    {-1, State::Hit, Net::Fails, true, Outcome::None, true},
    {7, State::Miss, Net::Ok, true, Outcome::Network, false},
    {1, State::Hit, Net::Ok, false, Outcome::Cached, false},
    {1, State::Miss, Net::Ok, false, Outcome::None, false},
    {3, State::Hit, Net::Ok, false, Outcome::Cached, false},
    {3, State::Miss, Net::Ok, true, Outcome::Network, false},
    {3, State::Miss, Net::Fails, true, Outcome::None, true},
    {4, State::Hit, Net::Ok, true, Outcome::Network, false},
    {4, State::Hit, Net::Fails, true, Outcome::Cached, false},
    {4, State::Miss, Net::Fails, true, Outcome::None, true},
};

TEST_F(CacheTest, PolicyDecidesNetworkCacheAndError) {
  auto client = PalvoraClient::sharedInstance();
  for (const auto& c : kPolicies) {
    SCOPED_TRACE("policy " + std::to_string(c.policy) + (c.cache == State::Hit ? " hit" : " miss") +
                 (c.network == Net::Ok ? " net-ok" : " net-fails"));
    // Each row starts with an empty cache and no scripted replies, so no row depends on the one
    // before it.
    PalvoraCache::clearCache();
    transport->clear();
    // The cache key is the full URL with its parameters, so the entry must be planted under the
    // URL that the send below will build.
    const std::string url = client->URLWithBaseString("http://h/search", {{"page", "1"}});
    if (c.cache == State::Hit) PalvoraCache::addToCacheWithKey(url, bytes(kCached));
    if (c.network == Net::Ok) {
      transport->reply(kNetwork);
    } else {
      transport->fail();
    }
    PalvoraClient::setCacheType(c.policy);
    // Starts as an unrelated error: a successful send must clear it, and a failed one must replace
    // it with the I/O error.
    std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();
    auto body = client->sendWithUrl("http://h/search", {{"page", "1"}}, "POST", true, &error);
    // The policy is global. It is put back before the checks, so a failing row cannot leave it set
    // for later tests.
    PalvoraClient::setCacheType(0);

    EXPECT_EQ(transport->count(), c.sends ? 1u : 0u);
    switch (c.body) {
      case Outcome::Network:
        EXPECT_EQ(body, bytes(kNetwork));
        // The reply is stored under the network policies 0 and 7 too, although they do not read
        // the cache.
        EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kNetwork));
        break;
      case Outcome::Cached:
        EXPECT_EQ(body, bytes(kCached));
        // The entry is unchanged, both after a plain hit and after the fallback of policy 4.
        EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kCached));
        break;
      case Outcome::None:
        EXPECT_FALSE(body.has_value());
        break;
    }
    if (c.ioError) {
      EXPECT_EQ(error, PalvoraError::createIOError());
    } else {
      EXPECT_FALSE(error.has_value());
    }
    if (c.cache == State::Hit && c.body == Outcome::None) {
      // A failed send does not damage the stored entry.
      EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kCached));
    }
  }
}

TEST_F(CacheTest, SendsWithoutCachingNeverTouchTheCache) {
  auto client = PalvoraClient::sharedInstance();
  const std::string url = client->URLWithBaseString("http://h/search");
  // A planted entry under the same URL: with caching allowed, policies 1 and 3 would look there
  // before the network.
  PalvoraCache::addToCacheWithKey(url, bytes("cached"));
  for (std::int32_t policy : {0, 1, 3, 4}) {
    PalvoraClient::setCacheType(policy);
    transport->reply("network");
    EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", false), bytes("network"));
    transport->fail();
    // After a failure there is no fallback to the entry either, not even under policy 4.
    EXPECT_FALSE(client->sendWithUrl("http://h/search", {}, "POST", false).has_value());
  }
  PalvoraClient::setCacheType(0);
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes("cached"));
  // Four network replies later the planted entry is still alone in the directory.
  EXPECT_EQ(palvora::platform::cacheDirectory()->list()->size(), 1u);
}

// Only a good reply is kept: a refusal or an unreadable body never replaces a good entry,
// and an entry the sender cannot read is a miss that is removed. A hit never rewrites it.
TEST_F(CacheTest, OnlyGoodRepliesAreKeptAndDamagedEntriesAreMisses) {
  auto client = PalvoraClient::sharedInstance();
  const std::string url = client->URLWithBaseString("http://h/search");
  // The cases separate the reasons for a refusal: the 500 has a well-formed body, so its status
  // alone rules it out, while the three cases with status 200 fail on their body.
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  const Case refusals[] = {
      {"401 with the service's error", 401, R"({"error":{"message":"unknown security token"}})"},
      {"200 carrying an error", 200, R"({"error":{"message":"bad condition"}})"},
      {"500", 500, R"({"entry":[]})"},
      {"not JSON", 200, "<html>proxy</html>"},
      {"a JSON list", 200, "[1,2]"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Planted afresh for each case, so a case that replaced the entry would not spoil the next
    // one.
    PalvoraCache::addToCacheWithKey(url, bytes(kCached));
    transport->replyStatus(c.status, c.body);
    std::optional<PalvoraError> error;
    // The result is not looked at; this part is about what remains in the cache.
    client->sendWithUrl("http://h/search", {}, "POST", true, &error);
    EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kCached));
  }

  // Cache first: a damaged entry is a miss, removed, and the network answers.
  PalvoraClient::setCacheType(CacheTypeCacheElseNetwork);
  // Four kinds of damage: an empty file, JSON cut short, a list instead of an object, and an
  // object that is the service's error.
  for (const char* damaged : {"", "{\"entry\":", "[]", R"({"error":"x"})"}) {
    SCOPED_TRACE(damaged);
    // Storing by key does not check the content, which lets the test plant entries that the sender
    // would not have kept.
    PalvoraCache::addToCacheWithKey(url, bytes(damaged));
    transport->clear();
    transport->reply(kNetwork);
    EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kNetwork));
    // One request shows that the damaged entry was not served; the good reply then takes its
    // place.
    EXPECT_EQ(transport->count(), 1u);
    EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kNetwork));
  }

  // A hit is served as it is and its entry is not written again.
  struct CountingDirectory : palvora::platform::CacheDirectory {
    // Takes the directory in force when the object is made. It must therefore be built before it
    // is installed, or it would forward to itself.
    std::shared_ptr<palvora::platform::CacheDirectory> inner = palvora::platform::cacheDirectory();
    int writes = 0;
    std::optional<std::vector<std::string>> list() override { return inner->list(); }
    std::optional<Bytes> read(const std::string& name) override { return inner->read(name); }
    bool write(const std::string& name, const Bytes& bytes) override {
      ++writes;
      return inner->write(name, bytes);
    }
    bool remove(const std::string& name) override { return inner->remove(name); }
  };
  auto counting = std::make_shared<CountingDirectory>();
  palvora::platform::setCacheDirectory(counting);
  transport->clear();
  for (int i = 0; i < 3; ++i) {
    // The good reply left by the last damaged case is the hit served here.
    EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kNetwork));
  }
  EXPECT_EQ(transport->count(), 0u);
  // The cache-first policy has answered three times with neither a request nor a write.
  EXPECT_EQ(counting->writes, 0);
  // Puts the real directory back, because the installed one is shared by the whole process.
  palvora::platform::setCacheDirectory(counting->inner);
  PalvoraClient::setCacheType(0);
}

// The request path's replies are written behind the caller: a read sees a queued entry at
// once, a direct write or a clear made after it wins, and a normal exit writes what is queued.
TEST_F(CacheTest, RepliesWrittenBehindTheCallerEndAsTheLastChangeMade) {
  auto client = PalvoraClient::sharedInstance();
  const std::string url = client->URLWithBaseString("http://h/search");
  const auto file = cacheDir() / PalvoraCache::entryFileName(url);
  auto onDisk = [&]() -> std::optional<std::string> {
    // Waits for the queued writes, then opens the file directly. A read through PalvoraCache could
    // be answered by an entry still in the queue and would not show what is on disk.
    palvora::platform::detail::drainCacheWrites();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  transport->setDefault(kNetwork);
  ASSERT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kNetwork));
  // Read before any drain, so the entry must be found whether or not the writer has got to it yet.
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kNetwork));
  EXPECT_EQ(onDisk(), std::string(kNetwork));
  EXPECT_EQ(palvora::testing::privacyProblem(file, false), "");
  EXPECT_EQ(palvora::platform::cacheDirectory()->list()->size(), 1u) << "no temporary file left";

  client->sendWithUrl("http://h/search", {}, "POST", true);
  // Follows the send at once, so the older network reply may still be queued. If the writer put it
  // down later, it would overwrite this newer value; the two checks below look for that in the
  // cache and on disk.
  ASSERT_TRUE(PalvoraCache::addToCacheWithKey(url, bytes(kCached)));
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kCached));
  EXPECT_EQ(onDisk(), std::string(kCached));

  client->sendWithUrl("http://h/search", {}, "POST", true);
  PalvoraCache::clearCache();
  EXPECT_FALSE(PalvoraCache::getFromCacheWithKey(url).has_value());
  // The drain inside onDisk() gives a write left in the queue its chance to bring the file back
  // after the clear.
  EXPECT_EQ(onDisk(), std::nullopt);

  // A clear that meets the reply still queued (no file on disk yet), or its temporary file
  // just being renamed into place, removes it and reports no failure.
  client->sendWithUrl("http://h/search", {}, "POST", true);
  {
    palvora::testing::LogCapture log;
    PalvoraCache::clearCache();
    const std::vector<std::string> lines = log.lines();
    // The removal is logged even if the entry had not reached the disk yet.
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Cache delete error"), 0);
  }
  EXPECT_EQ(onDisk(), std::nullopt);

  // A child process that stores a reply and exits at once still leaves it on disk.
  if (!palvora::testing::deathTestChildSharesThisTest()) {
    GTEST_SKIP() << "a death test's child is this test program run again (Windows has no fork), "
                    "with a test directory of its own";
  }
  if (std::getenv("PALVORA_UNDER_QEMU") != nullptr) {
    GTEST_SKIP() << "qemu-user aborts a forked child of a threaded program when the child starts "
                    "a thread (its assertion cpu == current_cpu), as the cache's writer does here";
  }
  EXPECT_EXIT(
      {
        client->sendWithUrl("http://h/search", {}, "POST", true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The file was absent just before the child started, so its content can only have come from the
  // child's exit.
  EXPECT_EQ(onDisk(), std::string(kNetwork));
}

// An application's own directory gets the same writer: the request path's reply reaches its
// write() on the library's writer thread, the cache's operations see the entry while it is
// queued, and a normal exit still writes what is queued.
TEST_F(CacheTest, AnApplicationsDirectoryIsWrittenBehindTheCallerToo) {
  struct ThreadRecordingDirectory : palvora::platform::CacheDirectory {
    std::shared_ptr<palvora::platform::CacheDirectory> inner = palvora::platform::cacheDirectory();
    // Guards writers, which is filled on the writer's thread and read by the test.
    std::mutex mutex;
    std::vector<std::thread::id> writers;
    std::optional<std::vector<std::string>> list() override { return inner->list(); }
    std::optional<Bytes> read(const std::string& name) override { return inner->read(name); }
    bool write(const std::string& name, const Bytes& bytes) override {
      {
        // Held for the record alone and released before the real write.
        std::lock_guard<std::mutex> lock(mutex);
        writers.push_back(std::this_thread::get_id());
      }
      return inner->write(name, bytes);
    }
    bool remove(const std::string& name) override { return inner->remove(name); }
  };
  auto client = PalvoraClient::sharedInstance();
  const std::string url = client->URLWithBaseString("http://h/search");
  const auto file = cacheDir() / PalvoraCache::entryFileName(url);
  // Made before it is installed, so that inner is the real directory and not this object.
  auto recording = std::make_shared<ThreadRecordingDirectory>();
  palvora::platform::setCacheDirectory(recording);
  transport->setDefault(kNetwork);

  ASSERT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kNetwork));
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kNetwork));
  // Without this wait the write might not have happened yet, and writers could still be empty.
  palvora::platform::detail::drainCacheWrites();
  {
    std::lock_guard<std::mutex> lock(recording->mutex);
    // One reply, one write. The thread differs from the caller's, so the send did not do the write
    // itself.
    ASSERT_EQ(recording->writers.size(), 1u);
    EXPECT_NE(recording->writers[0], std::this_thread::get_id());
  }
  EXPECT_TRUE(std::filesystem::exists(file));

  // A clear that meets the reply still queued removes it.
  client->sendWithUrl("http://h/search", {}, "POST", true);
  PalvoraCache::clearCache();
  EXPECT_FALSE(PalvoraCache::getFromCacheWithKey(url).has_value());
  // Draining after the clear shows that no queued write puts the file back.
  palvora::platform::detail::drainCacheWrites();
  EXPECT_FALSE(std::filesystem::exists(file));

  // The child must use this test's directory, or its file could not be seen here. The part is
  // passed over with an if and not a skip, since a skip would leave the test before the directory
  // is put back.
  if (palvora::testing::deathTestChildSharesThisTest() &&
      std::getenv("PALVORA_UNDER_QEMU") == nullptr) {
    EXPECT_EXIT(
        {
          client->sendWithUrl("http://h/search", {}, "POST", true);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(file)) << "the child's queued entry reached its directory";
  }
  palvora::platform::setCacheDirectory(recording->inner);
}

// A hit is answered from the parsed entry kept in memory only while its file is the version
// it was read from: a file rewritten in place, replaced or removed is read again.
TEST_F(CacheTest, RememberedHitsFollowTheFile) {
  auto client = PalvoraClient::sharedInstance();
  const std::string url = client->URLWithBaseString("http://h/search");
  const auto file = cacheDir() / PalvoraCache::entryFileName(url);
  // The cache is asked first, so the transport's count tells hits from misses.
  PalvoraClient::setCacheType(CacheTypeCacheElseNetwork);
  transport->setDefault(kNetwork);
  const std::string inPlace = R"({"entry":["rewritten in place"]})";
  const std::string replaced = R"({"entry":["replaced"]})";

  ASSERT_TRUE(PalvoraCache::addToCacheWithKey(url, bytes(kCached)));
  EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kCached));
  // The second hit may come from memory; it must give the same bytes as the one read from the
  // file.
  EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kCached));
  // Writes behind the cache's back into the same file, so a remembered entry is out of date
  // without the cache having been told.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << inPlace;
  EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(inPlace));
  // This time the change goes through the cache itself, and the remembered entry must give way
  // just the same.
  ASSERT_TRUE(PalvoraCache::addToCacheWithKey(url, bytes(replaced)));
  EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(replaced));
  // All four sends so far were hits, so the new contents came from the file and not from the
  // network.
  EXPECT_EQ(transport->count(), 0u);
  ASSERT_TRUE(std::filesystem::remove(file));
  // With the file gone the remembered entry may not answer, so this send becomes the first
  // request.
  EXPECT_EQ(client->sendWithUrl("http://h/search", {}, "POST", true), bytes(kNetwork));
  EXPECT_EQ(transport->count(), 1u);
  PalvoraClient::setCacheType(0);
}

// A reply identical to the entry this process last wrote is not written again while that file
// is unchanged; a different reply, or a file changed meanwhile, is written.
TEST_F(CacheTest, AnUnchangedReplyIsNotWrittenAgain) {
  auto client = PalvoraClient::sharedInstance();
  const std::string url = client->URLWithBaseString("http://h/search");
  const auto file = cacheDir() / PalvoraCache::entryFileName(url);
  auto inode = [&] {
    // The write happens behind the caller, so the identity is taken only once the queue is empty.
    // A missing file gives 0, which is why the first result is checked against 0.
    palvora::platform::detail::drainCacheWrites();
    // The file's identity (its inode; its file index on Windows).
    auto stamp = palvora::platform::detail::regularFileStamp(file);
    return stamp ? stamp->inode : std::uint64_t{0};
  };
  auto send = [&](const char* reply) {
    // One reply is scripted for each send; under the network policy in force here, each send asks
    // the transport.
    transport->reply(reply);
    return client->sendWithUrl("http://h/search", {}, "POST", true);
  };

  ASSERT_EQ(send(kNetwork), bytes(kNetwork));
  const std::uint64_t first = inode();
  ASSERT_NE(first, std::uint64_t{0});
  send(kNetwork);
  // A write puts a new file in place by renaming it, which changes the identity. The same number
  // therefore means that nothing was written.
  EXPECT_EQ(inode(), first);
  send(kCached);
  const std::uint64_t second = inode();
  EXPECT_NE(second, first);
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kCached));

  const std::string other = R"({"entry":["changed on disk"]})";
  // Truncating in place keeps the identity, so the file still has the number second although its
  // content has changed.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
  send(kCached);
  // The reply equals the last one written, so comparing replies alone would skip the write. The
  // changed file makes it happen, and the new identity shows it.
  EXPECT_NE(inode(), second);
  EXPECT_EQ(PalvoraCache::getFromCacheWithKey(url), bytes(kCached));
}

TEST_F(CacheTest, TheTokenIsPartOfTheKey) {
  auto client = PalvoraClient::sharedInstance();
  PalvoraClient::setCacheType(CacheTypeCacheElseNetwork);
  transport->setDefault(kNetwork);
  client->sendWithUrl("http://h/search", {}, "POST", true);
  client->sendWithUrl("http://h/search", {}, "POST", true);
  // The first send missed and stored its reply; the second, with the same URL and no token, was a
  // hit.
  EXPECT_EQ(transport->count(), 1u);
  palvora::platform::credentials()->put("currentUserToken", "user-token");
  // Takes up the token just stored in the credentials, so the next send has the same URL but
  // another key.
  PalvoraClient::setLoggedUserSecurityToken();
  client->sendWithUrl("http://h/search", {}, "POST", true);
  PalvoraClient::finish();
  PalvoraClient::setCacheType(0);
  // The entry stored without a token did not answer for the user: one request before the token and
  // one after it.
  EXPECT_EQ(transport->count(), 2u);
}

}  // namespace
