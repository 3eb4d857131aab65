// The idiomatic API against the emulator: a whole flow with a typed model (create with a
// position and a photo, get, update, search with its total, count, circle search, photo, remove),
// two users signed in at once as two sessions, signing one of them out, two clients of two
// applications side by side and each clearing only its own cache, and futures: then on the main
// queue, cancel of a stalled search, upload progress.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "palvora/Client.h"
#include "palvora/PalvoraMainQueue.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/Session.h"
#include "platform/AtomicFile.h"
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

// The response cache entries in `directory`, once every entry written behind is on disk.
std::size_t cacheEntriesIn(const std::filesystem::path& directory) {
  platform::detail::drainCacheWrites();
  std::size_t n = 0;
  if (!std::filesystem::exists(directory)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().rfind("Cache_Path_", 0) == 0) ++n;
  }
  return n;
}

class ModernApiEndToEndTest : public IntegrationTest {
 protected:
  std::filesystem::path cacheOf(const std::string& apiKey) {
    return dir->path() / ("cache-" + apiKey);
  }

  ClientConfig configFor(const std::string& apiKey) {
    ClientConfig config;
    config.apiKey = apiKey;
    config.serviceAddress = emulator().url();
    config.cacheDirectory = platform::makeFileCacheDirectory(cacheOf(apiKey));
    return config;
  }

  Client clientFor(const std::string& apiKey) { return Client(configFor(apiKey)); }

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

TEST_F(ModernApiEndToEndTest, ASignedOutSessionSendsNothingWhileTheClientsOtherSessionsGoOn) {
  ClientConfig config = configFor(kApiKey);
  config.credentials = platform::makeFileCredentialStore(dir->path() / "own" / "credentials.json");
  config.preferences = platform::makeFilePreferencesStore(dir->path() / "own" / "preferences.json");
  Client client(config);
  Session ann = signedIn(client, "ann@example.org");
  Session bo = signedIn(client, "bo@example.org");  // the client's stored signed-in user now
  const Session annsCopy = ann;
  ASSERT_TRUE(ann.create("Note", Note{"ann's"}).ok());

  // Ann signs out; Bo's stored sign-in stays as it is.
  ASSERT_TRUE(ann.signOut().ok());
  EXPECT_FALSE(annsCopy.signedIn());
  EXPECT_TRUE(bo.signedIn());
  EXPECT_EQ(config.credentials->read("currentUserToken"), bo.securityToken());
  const std::size_t logged = requestLog().size();
  for (const std::optional<PalvoraError>& error :
       {annsCopy.create("Note", Note{"late"}).optionalError(),
        ann.search<Note>(Query("Note")).optionalError(),
        annsCopy.countAsync(Query("Note")).get().optionalError()}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "INVALID_REQUEST");
    EXPECT_NE(error->detail().find("signed out"), std::string::npos) << error->detail();
  }
  EXPECT_EQ(requestLog().size(), logged);  // nothing reached the service

  // Bo and the client go on as before.
  ASSERT_TRUE(bo.create("Note", Note{"bo's"}).ok());
  EXPECT_EQ(textsOf(bo.search<Note>(Query("Note"))), std::set<std::string>{"bo's"});
  EXPECT_EQ(client.count(Query("Note")).value(), 2);
  EXPECT_EQ(ann.client().count(Query("Note")).value(), 2);

  // Bo signs out in the background: as the stored user, his token and record go with him.
  std::optional<Result<void>> out;
  bo.signOutAsync().then([&](Result<void> r) { out.emplace(std::move(r)); });
  drainUntil([&] { return out.has_value(); });
  ASSERT_TRUE(out->ok()) << out->error().message();
  EXPECT_FALSE(config.credentials->read("currentUserToken"));
  EXPECT_FALSE(config.preferences->get("currentUser"));
  EXPECT_FALSE(bo.create("Note", Note{"gone"}).ok());

  // Signing in again gives a new session that works.
  Result<Session> again = client.signIn("ann@example.org", "pw-ann@example.org");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again.value().create("Note", Note{"ann again"}).ok());
  EXPECT_EQ(client.count(Query("Note")).value(), 3);
}

TEST_F(ModernApiEndToEndTest, ClearingOneClientsCacheLeavesAnotherClientsCacheAlone) {
  Client first = clientFor(kApiKey);
  Client second = clientFor(kOtherApiKey);
  ASSERT_TRUE(first.create("Book", Book{"First's", "A", 1, {}}).ok());
  ASSERT_TRUE(second.create("Book", Book{"Second's", "B", 2, {}}).ok());
  for (const Client* c : {&first, &second}) {
    ASSERT_TRUE(c->search<Book>(Query("Book")).ok());
    ASSERT_TRUE(c->search<Book>(Query("Book").where(field("year") > 0)).ok());
  }
  const std::size_t secondsEntries = cacheEntriesIn(cacheOf(kOtherApiKey));
  ASSERT_EQ(cacheEntriesIn(cacheOf(kApiKey)), 2u);
  ASSERT_EQ(secondsEntries, 2u);

  ASSERT_TRUE(first.clearCache().ok());
  EXPECT_EQ(cacheEntriesIn(cacheOf(kApiKey)), 0u);
  EXPECT_EQ(cacheEntriesIn(cacheOf(kOtherApiKey)), secondsEntries);

  // From the cache alone, the first client finds nothing now and the second its own book.
  first.setCachePolicy(CacheTypeCacheOnly);
  second.setCachePolicy(CacheTypeCacheOnly);
  Result<Page<Stored<Book>>> fromFirst = first.search<Book>(Query("Book"));
  Result<Page<Stored<Book>>> fromSecond = second.search<Book>(Query("Book"));
  ASSERT_TRUE(fromFirst.ok()) << fromFirst.error().message();
  ASSERT_TRUE(fromSecond.ok()) << fromSecond.error().message();
  EXPECT_TRUE(fromFirst.value().items.empty());
  ASSERT_EQ(fromSecond.value().items.size(), 1u);
  EXPECT_EQ(fromSecond.value().items[0].value.title, "Second's");

  // The background form clears the second's; clearing an empty cache is no failure.
  ASSERT_TRUE(second.clearCacheAsync().get().ok());
  EXPECT_EQ(cacheEntriesIn(cacheOf(kOtherApiKey)), 0u);
  EXPECT_TRUE(first.clearCache().ok());
  EXPECT_TRUE(clientFor("never-used").clearCache().ok());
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
