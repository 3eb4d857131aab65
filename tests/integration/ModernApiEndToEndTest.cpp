// The idiomatic API against the emulator: a whole flow with a typed model (create with a
// position and a photo, get, update, search with its total, count, circle search, photo, remove),
// two users signed in at once as two sessions, two clients of two applications side by side,
// and futures: then on the main queue, cancel of a stalled search, upload progress.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "palvora/Client.h"
#include "palvora/PalvoraMainQueue.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/Session.h"
#include "support/Emulator.h"
#include "support/TinyJpeg.h"

namespace palvora::testing {
namespace {

using nlohmann::json;

struct Book {
  std::string title;
  std::string author;
  int year = 0;
  std::vector<std::string> tags;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, author, year, tags)

struct Note {
  std::string text;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Note, text)

std::set<std::string> textsOf(const Result<Page<Stored<Note>>>& page) {
  std::set<std::string> out;
  for (const Stored<Note>& n : page.value().items) out.insert(n.value.text);
  return out;
}

class ModernApiEndToEndTest : public IntegrationTest {
 protected:
  Client clientFor(const std::string& apiKey) {
    ClientConfig config;
    config.apiKey = apiKey;
    config.serviceAddress = emulator().url();
    config.cacheDirectory = platform::makeFileCacheDirectory(dir->path() / ("cache-" + apiKey));
    return Client(config);
  }

  Session signedIn(const Client& client, const std::string& email) {
    Account account;
    account.email = email;
    account.password = "pw-" + email;
    account.nickname = email.substr(0, email.find('@'));
    Result<User> made = client.registerUser(account);
    EXPECT_TRUE(made.ok()) << made.error().message();
    Result<Session> session = client.signIn(email, *account.password);
    EXPECT_TRUE(session.ok()) << session.error().message() << " " << session.error().detail();
    return session.value();
  }

  // Runs the main queue until `done` holds (30 s at the most).
  static void drainUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(PalvoraMainQueue::runUntil(done, std::chrono::seconds(30)));
  }
};

TEST_F(ModernApiEndToEndTest, AWholeFlowWithATypedModel) {
  Client client = clientFor(kApiKey);
  Attachments extra;
  extra.positions["shop"] = PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530);
  extra.photos["cover"] = tinyJpeg();
  Result<Stored<Book>> made =
      client.create("Book", Book{"The Shore", "Ann Example", 1998, {"novel", "travel"}}, extra);
  ASSERT_TRUE(made.ok()) << made.error().message() << " " << made.error().detail();
  const Stored<Book>& shore = made.value();
  EXPECT_EQ(shore.objectName, "Book");
  EXPECT_FALSE(shore.path.empty());
  EXPECT_FALSE(shore.created.empty());
  EXPECT_EQ(shore.value.tags, (std::vector<std::string>{"novel", "travel"}));
  for (const Book& b : {Book{"Harbour Lights", "Ann Example", 2004, {}},
                        Book{"Harvest Moon", "Bo Writer", 1987, {"novel"}}}) {
    ASSERT_TRUE(client.create("Book", b).ok());
  }

  Result<Stored<json>> read = client.get("Book", shore.path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value().value.at("title"), "The Shore");
  ASSERT_TRUE(read.value().value.contains("cover"));
  const std::string coverUrl = read.value().value.at("cover").get<std::string>();
  Result<Client::Bytes> cover = client.photo(coverUrl, PalvoraMedia::PhotoSizeThumbnail);
  ASSERT_TRUE(cover.ok()) << cover.error().message();
  EXPECT_EQ(cover.value(), tinyJpeg());

  Stored<Book> changed = shore;
  changed.value.year = 1999;
  Result<Stored<Book>> updated = client.update(changed);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated.value().value.year, 1999);
  EXPECT_EQ(client.get<Book>("Book", shore.path).value().value.year, 1999);
  // What Book does not map (the photo's address, the position) stayed through the update.
  EXPECT_EQ(client.get("Book", shore.path).value().value.value("cover", ""), coverUrl);

  Result<Page<Stored<Book>>> page = client.search<Book>(
      Query("Book").where(field("author") == "Ann Example").orderBy("year").limit(1));
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page.value().items.size(), 1u);
  EXPECT_EQ(page.value().items[0].value.title, "The Shore");
  EXPECT_EQ(page.value().total, 2);
  Result<Page<Stored<Book>>> second = client.search<Book>(
      Query("Book").where(field("author") == "Ann Example").orderBy("year").limit(1).page(2));
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second.value().items.size(), 1u);
  EXPECT_EQ(second.value().items[0].value.title, "Harbour Lights");

  EXPECT_EQ(client.count(Query("Book").where(field("title").startsWith("Har"))).value(), 2);
  Result<Page<Stored<Book>>> near = client.searchCircle<Book>(
      Query("Book"), PalvoraGeoLocation::initWithLatitude(41.0, 28.98), 10.0, "shop");
  ASSERT_TRUE(near.ok()) << near.error().message();
  ASSERT_EQ(near.value().items.size(), 1u);
  EXPECT_EQ(near.value().items[0].path, shore.path);

  ASSERT_TRUE(client.remove(shore.path).ok());
  Result<Stored<Book>> gone = client.get<Book>("Book", shore.path);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(client.count(Query("Book")).value(), 2);
}

TEST_F(ModernApiEndToEndTest, TwoSessionsAtOnceEachCarryTheirOwnUser) {
  Client client = clientFor(kApiKey);
  Session ann = signedIn(client, "ann@example.org");
  Session bo = signedIn(client, "bo@example.org");
  EXPECT_NE(ann.securityToken(), bo.securityToken());
  EXPECT_EQ(ann.user().email, "ann@example.org");

  // Both users write at the same time, from their own threads.
  std::atomic<int> failures{0};
  auto write = [&failures](const Session& s, const std::string& who) {
    for (int i = 0; i < 5; ++i) {
      if (!s.create("Note", Note{who + " " + std::to_string(i)}).ok()) ++failures;
    }
  };
  std::thread a(write, ann, "ann");
  std::thread b(write, bo, "bo");
  a.join();
  b.join();
  ASSERT_EQ(failures.load(), 0);

  std::set<std::string> annsTexts = textsOf(ann.search<Note>(Query("Note").limit(50)));
  std::set<std::string> bosTexts = textsOf(bo.search<Note>(Query("Note").limit(50)));
  EXPECT_EQ(annsTexts.size(), 5u);
  EXPECT_EQ(bosTexts.size(), 5u);
  for (const std::string& t : annsTexts) EXPECT_EQ(t.rfind("ann ", 0), 0u) << t;
  for (const std::string& t : bosTexts) EXPECT_EQ(t.rfind("bo ", 0), 0u) << t;
  // The client itself (the API key) sees both users' notes: no token was switched for it.
  EXPECT_EQ(client.count(Query("Note")).value(), 10);
  EXPECT_EQ(ann.client().count(Query("Note")).value(), 10);

  // A session changes its own account.
  Account rename;
  rename.nickname = "annie";
  EXPECT_TRUE(ann.updateAccount(rename).ok());
  Result<std::vector<User>> found =
      client.searchUsers(Query("users").where(field("nickname") == "annie"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].email, "ann@example.org");
}

TEST_F(ModernApiEndToEndTest, TwoClientsOfTwoApplicationsKeepApart) {
  Client first = clientFor(kApiKey);
  Client second = clientFor(kOtherApiKey);
  ASSERT_TRUE(first.create("Book", Book{"First's", "A", 1, {}}).ok());
  ASSERT_TRUE(second.create("Book", Book{"Second's", "B", 2, {}}).ok());
  Result<Page<Stored<Book>>> a = first.search<Book>(Query("Book"));
  Result<Page<Stored<Book>>> b = second.search<Book>(Query("Book"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.value().items.size(), 1u);
  ASSERT_EQ(b.value().items.size(), 1u);
  EXPECT_EQ(a.value().items[0].value.title, "First's");
  EXPECT_EQ(b.value().items[0].value.title, "Second's");
  // The classic API's default client stays as it was configured (the fixture's key).
  EXPECT_EQ(Client::defaultClient().count(Query("Book")).value(), 1);
}

TEST_F(ModernApiEndToEndTest, FuturesDeliverOnTheMainQueueCancelAndReportProgress) {
  Client client = clientFor(kApiKey);
  const std::thread::id mainThread = std::this_thread::get_id();

  // then: delivered where the main queue is drained, after the progress of the photo upload.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::optional<Result<Stored<Book>>> made;
  bool progressOnMain = true;
  bool deliveredOnMain = false;
  Attachments extra;
  extra.photos["cover"] = tinyJpeg();
  Future<Stored<Book>> creating = client.createAsync("Book", Book{"Async", "A", 2020, {}}, extra);
  creating.onProgress([&](std::uint64_t sent, std::uint64_t total) {
    progressOnMain = progressOnMain && std::this_thread::get_id() == mainThread;
    reports.emplace_back(sent, total);
  });
  creating.then([&](Result<Stored<Book>> r) {
    deliveredOnMain = std::this_thread::get_id() == mainThread;
    made.emplace(std::move(r));
  });
  drainUntil([&] { return made.has_value(); });
  ASSERT_TRUE(made->ok()) << made->error().message();
  EXPECT_TRUE(deliveredOnMain);
  EXPECT_TRUE(progressOnMain);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, reports.back().second);
  EXPECT_GT(reports.back().second, tinyJpeg().size());

  // get: waits without the main queue.
  Result<std::int64_t> n = client.countAsync(Query("Book")).get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1);

  // cancel: a search the service holds back ends at once with the cancellation error.
  emulator().fault(emulatorPath(UC_SEARCH_CONTENT_URL), "stall", 1, 20000);
  Future<Page<Stored<Book>>> stalled = client.searchAsync<Book>(Query("Book"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the service
  EXPECT_TRUE(stalled.cancel());
  Result<Page<Stored<Book>>> cancelled = stalled.get();
  EXPECT_FALSE(cancelled.ok());
  EXPECT_TRUE(PalvoraRequestHandle::isCancellation(cancelled.optionalError()));
  EXPECT_TRUE(cancelled.value().items.empty());
  emulator().clearFaults();
}

}  // namespace
}  // namespace palvora::testing
