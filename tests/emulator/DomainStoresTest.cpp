// The emulator's stores by domain (accounts, sessions, action tokens, photos, push) on a test
// clock: expiry at its exact edge without sleeping, data of earlier versions opening, each
// store's reset, and the sign-in throttle under guesses sent at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Protocol.h"
#include "frame/Emulator.h"
#include "routes/SignInThrottle.h"
#include "stores/AccountStore.h"
#include "stores/ActionTokenStore.h"
#include "stores/PhotoStore.h"
#include "stores/PushStore.h"
#include "stores/Sessions.h"
#include "stores/Store.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using palvora::testing::TempDir;
using Json = nlohmann::json;

// The accounts table as the emulator wrote it before addresses were kept folded.
constexpr const char* kAccountsBeforeFolding =
    "CREATE TABLE accounts (app TEXT NOT NULL, id TEXT NOT NULL, email TEXT COLLATE NOCASE,"
    " nickname TEXT NOT NULL, name TEXT, surname TEXT, facebook_id TEXT, twitter_id TEXT,"
    " password_hash TEXT, active INTEGER NOT NULL DEFAULT 1, created_ms INTEGER NOT NULL,"
    " PRIMARY KEY (app, id));"
    "CREATE UNIQUE INDEX accounts_email ON accounts (app, email);"
    "CREATE UNIQUE INDEX accounts_facebook ON accounts (app, facebook_id);"
    "CREATE UNIQUE INDEX accounts_twitter ON accounts (app, twitter_id);";

// A table in the earlier layout is written through a bare Store, then opened through AccountStore.
// The account must be found by a folded address that matches the stored bytes in neither case nor
// Unicode form.
TEST(AccountStoreTest, AccountsOfAnEarlierVersionOpenAndFoldForStrictMode) {
  TempDir dir;
  const std::string nfd = "jose\xCC\x81@example.com";  // é decomposed
  // É is one code point here (C3 89), while the stored address has e plus a combining accent (65
  // CC 81). SQLite's NOCASE folds ASCII letters only, so the column's own collation cannot match
  // the two.
  const std::string nfcUpper = "JOS\xC3\x89@EXAMPLE.COM";
  {
    // The block ends this Store's life before the loop opens the same directory, so each opening
    // reads what is already on disk.
    Store old(dir.path());
    old.addSchema(kAccountsBeforeFolding);
    // The creation times 1000 and 2000 fix the order checked below. The second row has a NULL
    // address, which opening must also accept.
    old.exec(
        "INSERT INTO accounts (app, id, email, nickname, password_hash, created_ms) VALUES"
        " ('s', 'user-1', ?, 'jose', 'digest', 1000), ('s', 'user-2', NULL, 'anon', NULL, 2000)",
        {nfd});
  }
  TestClock clock;
  for (int opening = 0; opening < 2; ++opening) {  // the second opening finds nothing to do
    SCOPED_TRACE(opening);
    Store store(dir.path());
    AccountStore accounts(store, clock);
    std::optional<Account> found = accounts.byEmailFolded("s", nfcUpper);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "user-1");
    EXPECT_EQ(found->passwordHash, "digest");
    EXPECT_EQ(found->createdMs, 1000);
    // The plain lookup still compares without Unicode folding, so opening the old data must not
    // change what it finds.
    EXPECT_FALSE(accounts.byEmail("s", nfcUpper)) << "only --strict folds";
    EXPECT_TRUE(accounts.foldedTaken("s", nfcUpper));
    EXPECT_EQ(accounts.count("s"), 2);
    std::vector<Account> newest = accounts.newestFirst("s", 0, 10);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].id, "user-2");
    // A NULL address comes back as an empty optional, not as an empty string.
    EXPECT_FALSE(newest[0].email);
  }
}

// One account is created first, and the cases then run in order against the same store, so each
// accepted row stays there for the cases after it.
TEST(AccountStoreTest, IdentitiesAreUniquePerApplicationAndResetWithIt) {
  Store store(std::nullopt);
  TestClock clock;
  AccountStore accounts(store, clock);
  Account ann;
  ann.email = "ann@example.com";
  ann.nickname = "ann";
  ann.facebookId = "fb-1";
  // create fills in the account it is passed: the creation time is checked next, and save below
  // relies on the same object to name its row.
  ASSERT_TRUE(accounts.create("s", ann));
  EXPECT_EQ(ann.createdMs, clock.nowMs());
  struct Case {
    const char* what;
    std::optional<std::string> email, facebookId, twitterId;
    bool created;
  };
  // The Facebook case carries an unused address, so only the id can cause its refusal. The case
  // without any identity runs twice because missing values must not count as duplicates of each
  // other.
  const Case cases[] = {
      {"the same address in capitals", "ANN@example.com", std::nullopt, std::nullopt, false},
      {"the same Facebook id", "other@example.com", "fb-1", std::nullopt, false},
      {"no address at all, twice", std::nullopt, std::nullopt, std::nullopt, true},
      {"no address again", std::nullopt, std::nullopt, std::nullopt, true},
      {"a new Twitter name", "bob@example.com", std::nullopt, "bob", true},
  };
  for (const Case& c : cases) {
    // A fresh Account for each case keeps anything create wrote into the previous one from
    // carrying over.
    Account a;
    a.nickname = "n";
    a.email = c.email;
    a.facebookId = c.facebookId;
    a.twitterId = c.twitterId;
    EXPECT_EQ(accounts.create("s", a), c.created) << c.what;
  }
  Account other;
  other.email = "ann@example.com";
  other.nickname = "ann";
  EXPECT_TRUE(accounts.create("t", other)) << "another application has its own accounts";

  ann.active = false;
  ann.nickname = "renamed";
  accounts.save("s", ann);
  // Reading back by Facebook id shows that save changed the flag and the nickname and left the
  // identity in place.
  std::optional<Account> saved = accounts.byFacebookId("s", "fb-1");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->active);
  EXPECT_EQ(saved->nickname, "renamed");

  store.resetApp("s");
  EXPECT_EQ(accounts.count("s"), 0);
  EXPECT_EQ(accounts.count("t"), 1);
}

// Two Sessions share one store and clock and differ only in lifetime: 5 seconds, and 0 for no end.
TEST(SessionsTest, ATokenEndsItsLifetimeAfterSignInByTheClock) {
  Store store(std::nullopt);
  TestClock clock;
  Sessions sessions(store, clock, 5);
  Sessions forever(store, clock, 0);
  const std::string token = sessions.issueUserToken("s", "ann");
  clock.advance(4999);
  EXPECT_TRUE(sessions.resolve(token));
  // Issued at 4999 ms, so when the first token reaches 5000 ms and ends, this one is 1 ms old.
  // Each token's age runs from its own issue, even for the same user.
  const std::string later = sessions.issueUserToken("s", "ann");
  clock.advance(1);
  EXPECT_FALSE(sessions.resolve(token)) << "5 s after sign-in";
  EXPECT_TRUE(sessions.resolve(later));
  // A year is 31,536,000,000 ms, more than a 32-bit int holds; the LL suffix makes the whole
  // product 64-bit.
  clock.advance(365LL * 24 * 3600 * 1000);
  EXPECT_FALSE(sessions.resolve(later));

  const std::string kept = forever.issueUserToken("s", "bob");
  clock.advance(10LL * 365 * 24 * 3600 * 1000);
  EXPECT_TRUE(forever.resolve(kept)) << "no lifetime: tokens never expire";
}

// Each case issues its own token for application s, path /c and action create, then tries to
// consume it with the case's values after the case's delay.
TEST(ActionTokenStoreTest, ATokenServesOnceForItsPathAndActionWithinItsLifetime) {
  Store store(std::nullopt);
  TestClock clock;
  ActionTokenStore tokens(store, clock);
  struct Case {
    const char* what;
    std::string app, path, action;
    std::int64_t afterMs;
    bool consumed;
  };
  const std::int64_t life = ActionTokenStore::kLifetimeMs;
  const Case cases[] = {
      {"just before its end", "s", "/c", "create", life - 1, true},
      {"at its end", "s", "/c", "create", life, false},
      {"another path", "s", "/d", "create", 0, false},
      {"another action", "s", "/c", "update", 0, false},
      {"another application", "t", "/c", "create", 0, false},
  };
  for (const Case& c : cases) {
    // The clock is not set back between cases, so a delay counts from this issue and not from the
    // start of the test.
    const std::string key = tokens.issue("s", "/c", "create");
    clock.advance(c.afterMs);
    EXPECT_EQ(tokens.consume(c.app, key, c.path, c.action), c.consumed) << c.what;
    // A refused attempt leaves a valid token as it was; a used or void one stays refused.
    const bool stillValid = !c.consumed && c.afterMs < life;
    // For "another path" the first attempt is refused at age 0, so stillValid is true and this
    // call, with the issued values, succeeds. For "just before its end" the first attempt used the
    // token, so this one must fail.
    EXPECT_EQ(tokens.consume("s", key, "/c", "create"), stillValid) << c.what;
  }
  // Expired tokens are dropped when the next one is issued.
  tokens.issue("s", "/c", "create");
  clock.advance(life);
  tokens.issue("s", "/c", "create");
  // The token issued before the advance is exactly at its lifetime and goes; the one row left is
  // the token just issued, so none from the cases remain either.
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM action_tokens"), 1);
}

// An upload is held under a key until its owner saves it as a photo. The refused attempts come
// first, to show that they do not use up the key.
TEST(PhotoStoreTest, AnUploadIsSavedOnceByItsOwnerWithinItsLifetime) {
  Store store(std::nullopt);
  TestClock clock;
  PhotoStore photos(store, clock);
  const Bytes bytes = {0xFF, 0xD8, 0xFF, 1, 2, 3};

  std::string key = photos.addUpload("s", "ann", bytes);
  EXPECT_FALSE(photos.save("s", "bob", key)) << "someone else's upload";
  EXPECT_FALSE(photos.save("t", "ann", key)) << "another application's";
  // One millisecond before the end the upload can still be saved; the second upload below is tried
  // at exactly the lifetime and is refused.
  clock.advance(PhotoStore::kUploadLifetimeMs - 1);
  std::optional<std::string> id = photos.save("s", "ann", key);
  ASSERT_TRUE(id);
  EXPECT_FALSE(photos.save("s", "ann", key)) << "saved already";

  // The second upload's lifetime starts here, so the time already passed on the clock does not
  // count against it.
  key = photos.addUpload("s", "ann", bytes);
  clock.advance(PhotoStore::kUploadLifetimeMs);
  EXPECT_FALSE(photos.save("s", "ann", key)) << "expired";

  // find answers for a size that has not been made yet: it returns the original with neither a
  // kept copy nor the sameAsOriginal mark, which tells the caller that the size is still to be
  // worked out.
  std::optional<PhotoSize> size = photos.find(*id, "small");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->original, bytes);
  EXPECT_FALSE(size->kept);
  EXPECT_FALSE(size->sameAsOriginal);
  // Passing no bytes records that this size equals the original, so no second copy is stored;
  // passing bytes, as for "large" below, keeps them as that size's own copy.
  photos.keepSize(size->app, *id, "small", std::nullopt);
  EXPECT_TRUE(photos.find(*id, "small")->sameAsOriginal);
  photos.keepSize(size->app, *id, "large", Bytes{9});
  EXPECT_EQ(photos.find(*id, "large")->kept, Bytes{9});
  EXPECT_FALSE(photos.find(std::string(32, '0'), "org"));
  // Neither the expired upload nor the kept sizes count as photos.
  EXPECT_EQ(photos.count("s"), 1);
  ASSERT_EQ(photos.newestFirst("s", 0, 10).size(), 1u);
  // The listed size is that of the original, 6 bytes, without the kept "large" copy.
  EXPECT_EQ(photos.newestFirst("s", 0, 10)[0].bytes, static_cast<std::int64_t>(bytes.size()));
}

// r1 registers at 0 ms, r2 at 10 ms and r1 again at 20 ms, so the checks can tell a first
// registration from a repeated one.
TEST(PushStoreTest, DevicesGroupsAndSendsInTheirOrders) {
  Store store(std::nullopt);
  TestClock clock;
  PushStore pushes(store, clock);
  // Beta is named before alpha on purpose: the order in which groups first appear then differs
  // from their order by name, and the checks below expect one or the other.
  pushes.registerDevice("s", "r1", "ios", std::vector<std::string>{"beta", "alpha"});
  clock.advance(10);
  pushes.registerDevice("s", "r2", "android", std::vector<std::string>{"alpha"});
  clock.advance(10);
  // nullopt means that groups were not given, and leaves them alone; only the channel changes,
  // from ios to android.
  pushes.registerDevice("s", "r1", "android", std::nullopt);  // keeps its groups and date

  std::optional<PushDevice> r1 = pushes.device("s", "r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->channel, "android");
  // Now is 20 ms after the first registration, and that date is the one kept.
  EXPECT_EQ(r1->registeredMs, clock.nowMs() - 20);
  EXPECT_EQ(r1->groups, (std::vector<std::string>{"beta", "alpha"})) << "in the groups' order";
  EXPECT_EQ(pushes.groups("s"), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(pushes.countDevices("s", "android", std::nullopt), 2);
  EXPECT_EQ(pushes.countDevices("s", "android", std::vector<std::string>{"beta"}), 1);
  // r1 was the only ios device and has moved to android, so nothing is counted under its old
  // channel.
  EXPECT_EQ(pushes.countDevices("s", "ios", std::nullopt), 0);

  std::vector<PushDevice> listed = pushes.devicesNewestFirst("s", 0, 10);
  ASSERT_EQ(listed.size(), 2u);
  // r2 (10 ms) comes before r1 (0 ms): registering r1 again at 20 ms did not make it newer.
  EXPECT_EQ(listed[0].regId, "r2");
  EXPECT_EQ(listed[1].groups, (std::vector<std::string>{"alpha", "beta"})) << "by name";
  const auto sizes = pushes.groupSizes("s", 10);
  ASSERT_EQ(sizes.size(), 2u);
  // Alpha holds both r1 and r2, beta only r1.
  EXPECT_EQ(sizes[0], (std::pair<std::string, std::int64_t>{"alpha", 2}));

  for (int i = 0; i < 3; ++i) {
    // Each send is dated 1 ms after the one before, so their order does not depend on ties.
    pushes.recordSend("s", PushSend{"id" + std::to_string(i), "m", Json::array({"ios"}),
                                    Json::array(), clock.nowMs() + i, Json::object()});
  }
  std::vector<PushSend> last = pushes.lastSends("s", 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].id, "id1") << "the last two, oldest first";
  EXPECT_EQ(last[1].id, "id2");
  // The offset of 1 skips id2, the newest, so id1 comes first.
  EXPECT_EQ(pushes.sendsNewestFirst("s", 1, 5).front().id, "id1");
  EXPECT_EQ(pushes.sendCount("s"), 3);

  EXPECT_TRUE(pushes.unregisterDevice("s", "r1"));
  // The first call removed the device, so the second finds nothing and reports it.
  EXPECT_FALSE(pushes.unregisterDevice("s", "r1"));
  EXPECT_EQ(pushes.deviceCount("s"), 1);
  store.resetApp("s");
  // Counts cannot be negative, so a sum of 0 means that both are 0.
  EXPECT_EQ(pushes.deviceCount("s") + pushes.sendCount("s"), 0);
  EXPECT_TRUE(pushes.groups("s").empty());
}

// Sixteen threads make four attempts each on one key, 64 in all, while the clock stands still. No
// wait can run out, so only the free attempts may be admitted.
TEST(SignInThrottleTest, GuessesSentAtOnceAreAdmittedNoMoreThanOneByOne) {
  TestClock clock;
  SignInThrottle throttle(clock);
  constexpr int kGuessers = 16;
  std::atomic<int> admitted{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&] {
      // Each thread waits here until all have started. Without this the early ones could finish
      // before the last began, and the calls would hardly overlap.
      ++ready;
      while (ready.load() < kGuessers) std::this_thread::yield();
      for (int attempt = 0; attempt < 4; ++attempt) {
        // admit returns 0 when the attempt may go ahead, otherwise the milliseconds left to wait.
        // It checks and counts in one call, which is what keeps simultaneous guesses within the
        // limit.
        if (throttle.admit("s\nann@example.com") == 0) ++admitted;
      }
    });
  }
  for (std::thread& t : guessers) t.join();
  EXPECT_EQ(admitted.load(), SignInThrottle::kFreeAttempts);
  EXPECT_EQ(throttle.admit("s\nbob@example.com"), 0) << "each address counts alone";
}

// The steps follow one key through its free attempts, the first wait, the doubling up to the
// longest wait, and the reset after a success.
TEST(SignInThrottleTest, TheWaitDoublesUntilASuccessClearsTheAddress) {
  TestClock clock;
  SignInThrottle throttle(clock);
  const std::string key = "s\nann@example.com";
  for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i) ASSERT_EQ(throttle.admit(key), 0);
  std::int64_t wait = throttle.admit(key);
  EXPECT_EQ(wait, SignInThrottle::kFirstWaitMs);
  clock.advance(wait - 1);
  // The refused attempt above did not lengthen the wait: 1 ms is left, not a new full wait.
  EXPECT_EQ(throttle.admit(key), 1);
  clock.advance(1);
  EXPECT_EQ(throttle.admit(key), 0) << "the wait is over; this attempt counts";
  EXPECT_EQ(throttle.admit(key), 2 * SignInThrottle::kFirstWaitMs) << "and doubles the wait";
  // In each round the first admit is refused and gives the time left, the clock moves by that
  // much, and the second is admitted and doubles the wait. Thirty rounds would bring it to 2^31
  // times the first wait if kLongestWaitMs did not cap it.
  for (int i = 0; i < 30; ++i) {
    clock.advance(throttle.admit(key));
    ASSERT_EQ(throttle.admit(key), 0);
  }
  EXPECT_EQ(throttle.admit(key), SignInThrottle::kLongestWaitMs);

  clock.advance(SignInThrottle::kLongestWaitMs);
  ASSERT_EQ(throttle.admit(key), 0);
  // The attempt just admitted has started another longest wait. The clock does not move again, so
  // the zeros below can come only from succeeded clearing the key.
  throttle.succeeded(key);
  for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i) {
    EXPECT_EQ(throttle.admit(key), 0) << "a success starts the count again";
  }
}

// The inspector's endpoints show what each store holds, read through the stores' own queries:
// an emulator whose stores were filled directly, on a test clock.
TEST(InspectorThroughStoresTest, EveryDomainIsListedAsItsStoreHoldsIt) {
  // The test and the emulator share this one clock object, so the test can read the emulator's
  // time.
  auto clock = std::make_shared<TestClock>();
  Options options;
  // Port 0 lets the system pick a free port; emulator.port() gives the real one once the server
  // has started.
  options.port = 0;
  options.apiKeys = {"inspector-key"};
  options.adminToken = "inspector-admin";
  options.clock = clock;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  const std::string site = emulator.apps().front().site;

  Account ann;
  ann.email = "ann@example.com";
  ann.nickname = "ann";
  // Set so that the accounts listing has a digest it could leak; the check below searches the
  // listed items for it.
  ann.passwordHash = "secret-digest";
  ASSERT_TRUE(emulator.accounts().create(site, ann));
  Account bob;
  bob.nickname = "bob";  // no address: shown by nickname
  ASSERT_TRUE(emulator.accounts().create(site, bob));
  const Json typed = {{UC_API_CONTENT_TYPE, "Book"}, {"title", "Dune"}};
  emulator.content().insert(site, "/lumivoldcontents/1", "t", typed, ann.id, true, 1000);
  emulator.content().insert(site, "/lumivoldcontents/2", "t", {{UC_API_CONTENT_TYPE, "Book"}},
                            bob.id, true, 2000);
  // This object has no content type and belongs to the application itself, so it is listed under
  // the empty name and its owner is shown as "application".
  emulator.content().insert(site, "/lumivoldcontents/3", "t", {{"x", 1}}, site, false, 3000);
  emulator.pushes().registerDevice(site, "reg-1", "ios", std::vector<std::string>{"beta"});
  emulator.pushes().recordSend(site, PushSend{"send-1", "hello", Json::array({"ios"}),
                                              Json::array(), clock->nowMs(), Json::object()});
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  std::optional<std::string> photo =
      emulator.photos().save(site, ann.id, emulator.photos().addUpload(site, ann.id, jpeg));
  ASSERT_TRUE(photo);

  httplib::Client client("127.0.0.1", emulator.port());
  const httplib::Headers bearer = {{"Authorization", "Bearer inspector-admin"}};
  auto api = [&](const std::string& target) {
    // The expectation in the next statement is not an ASSERT because gtest's fatal assertions need
    // a function returning void. A body that is not JSON parses to a discarded value instead of
    // throwing.
    auto reply = client.Get(("/_/api/" + target).c_str(), bearer);
    EXPECT_TRUE(reply && reply->status == 200) << target << (reply ? ": " + reply->body : "");
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  };

  Json apps = api("apps")["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["objects"], 3);
  EXPECT_EQ(apps[0]["accounts"], 2);
  EXPECT_EQ(apps[0]["devices"], 1);
  EXPECT_EQ(apps[0]["pushes"], 1);
  EXPECT_EQ(apps[0]["photos"], 1);

  EXPECT_EQ(api("objects?app=" + site)["names"],
            Json::parse(R"([{"name":"","count":1},{"name":"Book","count":2}])"));
  Json books = api("objects?app=" + site + "&name=Book");
  EXPECT_EQ(books["total"], 2);
  ASSERT_EQ(books["items"].size(), 2u);
  EXPECT_EQ(books["items"][0]["path"], "/lumivoldcontents/2") << "newest first";
  EXPECT_EQ(books["items"][0]["ownerLabel"], "bob");
  EXPECT_EQ(books["items"][1]["ownerLabel"], "ann@example.com");
  // The stored title is "Dune", so finding it by "DUNE" shows that the search ignores case.
  Json dune = api("objects?app=" + site + "&name=Book&q=DUNE");
  EXPECT_EQ(dune["total"], 1);
  EXPECT_EQ(dune["items"][0]["path"], "/lumivoldcontents/1");
  // %25 arrives as a single %, which in an SQL LIKE pattern would match both books if it were not
  // taken literally.
  EXPECT_EQ(api("objects?app=" + site + "&name=Book&q=%25")["total"], 0) << "% is literal";
  Json object = api("object?app=" + site + "&path=/lumivoldcontents/3");
  EXPECT_EQ(object["data"], Json({{"x", 1}}));
  EXPECT_EQ(object["ownerLabel"], "application");

  Json accounts = api("accounts?app=" + site);
  EXPECT_EQ(accounts["total"], 2);
  EXPECT_EQ(accounts["items"].dump().find("secret-digest"), std::string::npos);
  Json devices = api("devices?app=" + site);
  EXPECT_EQ(devices["items"][0]["groups"], Json::array({"beta"}));
  EXPECT_EQ(devices["groups"][0]["devices"], 1);
  EXPECT_EQ(api("pushes?app=" + site)["items"][0]["message"], "hello");
  Json photos = api("photos?app=" + site);
  EXPECT_EQ(photos["items"][0]["id"], *photo);
  EXPECT_EQ(photos["items"][0]["bytes"], static_cast<int>(jpeg.size()));
}

// Time in the emulator is the clock it was given: a test moves it instead of waiting.
TEST(EmulatorClockTest, ExpiriesFollowTheClockTheEmulatorWasGiven) {
  auto clock = std::make_shared<TestClock>();
  Options options;
  options.port = 0;
  options.apiKeys = {"clock-key"};
  options.adminToken = "clock-admin";
  options.sessionTtlSeconds = 60;
  options.clock = clock;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  const std::string site = emulator.apps().front().site;
  const std::string token = emulator.issueUserToken(site, "ann");
  const std::string actionToken = emulator.actionTokens().issue(site, "/c", "create");

  // The request is built by hand and passed straight to authenticate, without going through the
  // server.
  HttpRequest request;
  request.params.emplace(MC_PALVORA_USER_SECURITY_TOKEN, token);
  EXPECT_TRUE(emulator.authenticate(request));
  // This is exactly sessionTtlSeconds, 60,000 ms, and at that edge the token has already ended.
  clock->advance(60 * 1000);
  EXPECT_FALSE(emulator.authenticate(request)) << "60 s after sign-in";

  httplib::Client client("127.0.0.1", emulator.port());
  // The endpoint moves the same clock object the test holds. The action token is then 3,660,000 ms
  // old: the minute above plus this hour.
  auto reply =
      client.Post("/admin/clock?apiKey=clock-key&advanceMs=3600000",
                  httplib::Headers{{"Authorization", "Bearer clock-admin"}}, "", "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_FALSE(emulator.actionTokens().consume(site, actionToken, "/c", "create"))
      << "an hour later, moved by the admin endpoint";
  // The reply gives the time after the move, which must match the test's own clock.
  EXPECT_EQ(Json::parse(reply->body)["now"], formatDate(clock->nowMs()));
}

}  // namespace
}  // namespace palvora::emulator
