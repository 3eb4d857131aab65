// Many background operations at once against the emulator: creates, searches, owner-switched
// creates and searches, and searches while the cache policy changes. The checks hold whatever
// the interleaving: one delivery per operation, every created object stored once with its own
// values, every search answered with exactly its matches, the API key current at the end, and
// only whole replies in the cache. Run under ThreadSanitizer by scripts/test-tsan.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TrackingWorkerPool.h"
#include "palvora/palvora.h"
#include "platform/AtomicFile.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Error = std::optional<PalvoraError>;
using ContentPtr = std::shared_ptr<PalvoraContent>;
using ContentList = PalvoraService::ContentList;
using Titles = std::vector<std::string>;

// Two books per author. The signed-in user owns them all, so a search finds the same objects
// under the API key and under the user's token: its result does not depend on which token
// another operation left current.
const std::map<std::string, Titles> kBooksByAuthor = {
    {"Asimov", {"Foundation", "I, Robot"}},
    {"Herbert", {"Children of Dune", "Dune"}},
    {"Le Guin", {"Lathe", "The Dispossessed"}},
    {"Tolkien", {"Hobbit", "Silmarillion"}},
};

// The titles of `author`, or a marker that matches no result.
Titles booksOf(const std::string& author) {
  auto found = kBooksByAuthor.find(author);
  return found == kBooksByAuthor.end() ? Titles{"<no author " + author + ">"} : found->second;
}

Titles sortedTitles(const ContentList& list) {
  Titles titles;
  for (const auto& content : list) titles.push_back(content->getString("title").value_or("?"));
  std::sort(titles.begin(), titles.end());
  return titles;
}

class ConcurrencyTest : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    if (HasFatalFailure()) return;
    platform::setWorkerPool(pool);
    PalvoraMainQueue::runPending();
    ASSERT_TRUE(platform::credentials()->put("currentUserToken", userToken("ann")));
    for (const auto& [author, titles] : kBooksByAuthor) {
      for (const std::string& title : titles) {
        auto book = PalvoraContent::initWithObjectName("Book");
        book->setOwner(PalvoraUser());
        book->add("title", title);
        book->add("author", author);
        ASSERT_TRUE(book->create()) << title;
      }
    }
  }

  void TearDown() override {
    EXPECT_TRUE(pool->awaitIdle());
    PalvoraMainQueue::runPending();
    platform::setWorkerPool(nullptr);
    PalvoraClient::setCacheType(0);
    IntegrationTest::TearDown();
  }

  std::shared_ptr<TrackingWorkerPool> pool = std::make_shared<TrackingWorkerPool>();
};

TEST_F(ConcurrencyTest, ManyOperationsAtOnceDeliverOnceAndLoseNothing) {
  enum Kind { kCreate, kOwnedCreate, kSearch, kOwnerSearch, kCachedSearch };
  struct Operation {
    Kind kind;
    int n = 0;           // a create's number
    std::string author;  // a search's author
    ContentPtr subject;  // a create's object
    int deliveries = 0;  // touched on this thread only (deliveries run here)
    Error error;
    ContentPtr delivered;
    Titles titles;
  };
  constexpr int kRounds = 12;
  // Per round: two creates, one owner-switched create, two searches, one owner-switched
  // search, two searches under a cache policy that stores or reads replies.
  const Kind kRound[] = {kCreate, kSearch,      kOwnedCreate, kCachedSearch,
                         kCreate, kOwnerSearch, kSearch,      kCachedSearch};
  const int kCachePolicies[] = {3, 4};  // cache else network; network else cache
  std::vector<std::string> authors;
  for (const auto& entry : kBooksByAuthor) authors.push_back(entry.first);

  std::vector<Operation> operations;
  operations.reserve(kRounds * std::size(kRound));
  int creates = 0, searches = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (Kind kind : kRound) {
      Operation& op = operations.emplace_back();
      op.kind = kind;
      const std::size_t at = operations.size() - 1;
      if (kind == kCreate || kind == kOwnedCreate) {
        op.n = creates++;
        op.subject = PalvoraContent::initWithObjectName("Note");
        op.subject->add("n", op.n);
        op.subject->add("label", "note " + std::to_string(op.n));
        if (kind == kOwnedCreate) op.subject->setOwner(PalvoraUser());
        op.subject->createInBackgroundWithBlock([&operations, at](ContentPtr c, Error e) {
          Operation& done = operations[at];
          ++done.deliveries;
          done.delivered = std::move(c);
          done.error = std::move(e);
        });
        continue;
      }
      op.author = authors[static_cast<std::size_t>(searches++) % authors.size()];
      auto q = PalvoraService::initWithName("Book");
      q->whereEqualWithKey("author", op.author);
      if (kind == kOwnerSearch) q->whereOwnerEqual(PalvoraUser());
      // The policy is process-wide: it changes while other searches are running.
      PalvoraClient::setCacheType(kind == kCachedSearch ? kCachePolicies[round % 2] : 0);
      q->searchInBackgroundWithBlock([&operations, at](ContentList list, Error e) {
        Operation& done = operations[at];
        ++done.deliveries;
        done.titles = sortedTitles(list);
        done.error = std::move(e);
      });
    }
  }

  const std::size_t total = operations.size();
  auto delivered = [&] {
    std::size_t n = 0;
    for (const Operation& op : operations) n += op.deliveries > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return delivered() == total; }, 120s))
      << delivered() << " of " << total << " delivered";
  ASSERT_TRUE(pool->awaitIdle());
  PalvoraMainQueue::runPending();
  EXPECT_EQ(pool->submitted(), total);

  std::set<std::string> paths;
  for (std::size_t i = 0; i < total; ++i) {
    const Operation& op = operations[i];
    SCOPED_TRACE("operation " + std::to_string(i));
    EXPECT_EQ(op.deliveries, 1);
    EXPECT_EQ(op.error, std::nullopt);
    if (op.subject) {
      EXPECT_EQ(op.delivered, op.subject) << "each create delivers its own object";
      EXPECT_EQ(op.subject->getInt("n"), op.n);
      ASSERT_TRUE(op.subject->path());
      EXPECT_TRUE(paths.insert(*op.subject->path()).second) << "a path given twice";
    } else {
      EXPECT_EQ(op.titles, booksOf(op.author)) << op.author;
    }
  }
  // Every operation ended with the client's finish: the API key is current again.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);

  // Each cache entry is one whole reply of one author's search.
  auto cache = platform::cacheDirectory();
  std::optional<std::vector<std::string>> names = cache->list();
  ASSERT_TRUE(names);
  int entries = 0;
  for (const std::string& name : *names) {
    if (name.rfind("Cache_Path_", 0) != 0) continue;
    ++entries;
    SCOPED_TRACE(name);
    std::optional<std::vector<std::uint8_t>> bytes = cache->read(name);
    ASSERT_TRUE(bytes);
    Json reply = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << std::string(bytes->begin(), bytes->end());
    auto list = PalvoraService::ContentList();
    std::set<std::string> authorsSeen;
    for (const Json& entry : reply.value(MC_ENTRYY, Json::array())) {
      auto content = PalvoraContent::initWithObjectName("Book");
      std::optional<PalvoraError> mapping;
      content->setContent(entry, &mapping);
      EXPECT_EQ(mapping, std::nullopt);
      authorsSeen.insert(content->getString("author").value_or("?"));
      list.push_back(content);
    }
    ASSERT_EQ(authorsSeen.size(), 1u);
    EXPECT_EQ(sortedTitles(list), booksOf(*authorsSeen.begin()));
  }
  EXPECT_GT(entries, 0) << "the cached searches stored their replies";

  // The service holds every created object once, each with its own values.
  PalvoraClient::setCacheType(0);
  auto notes = PalvoraService::initWithName("Note");
  notes->setMax(1000);
  std::optional<PalvoraError> error;
  std::optional<ContentList> stored = notes->search(&error);
  ASSERT_TRUE(stored) << (error ? error->message() : "");
  std::vector<int> numbers;
  for (const auto& content : *stored) {
    EXPECT_EQ(content->getString("label"), "note " + std::to_string(content->getInt("n")));
    numbers.push_back(content->getInt("n"));
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> expected(static_cast<std::size_t>(creates));
  for (int i = 0; i < creates; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(numbers, expected);
}

// Cache hits on several threads at once, all on one remembered entry: their objects share its
// JSON, and each thread changes its own objects (values, references, content) while the
// others read theirs. Every hit still reads as the service's reply.
TEST_F(ConcurrencyTest, CacheHitsOnManyThreadsShareOneEntryAndStayTheirOwn) {
  PalvoraClient::setCacheType(3);  // cache, else network
  auto search = [](Error* error) {
    auto q = PalvoraService::initWithName("Book");
    q->whereEqualWithKey("author", "Herbert");
    return q->search(error);
  };
  Error error;
  std::optional<ContentList> first = search(&error);
  ASSERT_TRUE(first) << (error ? error->message() : "");
  ASSERT_EQ(sortedTitles(*first), booksOf("Herbert"));
  platform::detail::drainCacheWrites();

  constexpr int kThreads = 4;
  constexpr int kHits = 40;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = "thread " + std::to_string(t);
      for (int hit = 0; hit < kHits && problems[t].empty(); ++hit) {
        Error e;
        std::optional<ContentList> list = search(&e);
        if (!list || e || sortedTitles(*list) != booksOf("Herbert")) {
          problems[t] = "hit " + std::to_string(hit) + " read other titles";
          break;
        }
        PalvoraContent& changed = *list->front();
        const Json& data = changed.data();
        changed.add("title", mine);
        const Json& content = (*list)[1]->content();
        if (data["title"] != mine || changed.getString("title") != mine ||
            content["data"]["author"] != "Herbert") {
          problems[t] = "hit " + std::to_string(hit) + " did not keep its own change";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  std::optional<ContentList> last = search(&error);
  ASSERT_TRUE(last);
  EXPECT_EQ(sortedTitles(*last), booksOf("Herbert"));
}

}  // namespace
}  // namespace palvora::testing
