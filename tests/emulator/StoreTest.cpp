// The emulator's storage pieces: the statement wrapper, transactions, the per-application
// reset, sessions, and the content repository's in-memory copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "stores/ContentRepository.h"
#include "stores/Sessions.h"
#include "stores/Store.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using palvora::testing::TempDir;
using Json = nlohmann::json;

// A Store runs SQL on an in-memory database when given std::nullopt, or on files in a given
// directory. Rows come back through a callback, and tests gather them in local variables to check
// afterwards. Sessions and ContentRepository are built on a Store, so the tests declare the Store
// first and it is destroyed last. Resetting an application or rolling back a transaction on the
// Store must also show in what these two answer, without a call to them.
TEST(StoreTest, BoundValuesRoundTripAndNeverBecomeSql) {
  Store store(std::nullopt);
  store.addSchema("CREATE TABLE t (app TEXT, i INTEGER, r REAL, s TEXT, b BLOB)");
  const std::string hostile = "x'); DROP TABLE t; --";
  const Bytes blob = {0, 1, 2, 255};
  EXPECT_EQ(store.exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                       {std::string("a"), std::int64_t{-7}, 2.5, hostile, blob}),
            1);
  // The explicit length 3 keeps the zero byte and the "y" after it; built from the bare literal,
  // the text would end at "x".
  EXPECT_EQ(store.exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                       {std::string("a"), nullptr, nullptr, std::string("x\0y", 3), Bytes()}),
            1);
  std::vector<std::string> seen;
  store.exec("SELECT i, r, s, b FROM t ORDER BY rowid", {}, [&](const Row& row) {
    // The null integer tells the second row from the first, so each row is checked against its own
    // values.
    if (row.isNull(0)) {
      EXPECT_TRUE(row.isNull(1));
      EXPECT_EQ(row.text(2), std::string("x\0y", 3));
    } else {
      EXPECT_EQ(row.integer(0), -7);
      EXPECT_EQ(row.real(1), 2.5);
      EXPECT_EQ(row.blob(3), blob);
    }
    seen.push_back(row.text(2));
  });
  // Expectations inside a callback prove nothing if it does not run; the count shows that both
  // rows arrived.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], hostile);
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM t WHERE s = ?", {hostile}), 1);
  EXPECT_THROW(store.exec("SELECT nothing FROM nowhere"), StoreError);
  // SQL cannot bind a table name as a parameter, so a name that is not a plain identifier has to
  // be refused when it is registered.
  EXPECT_THROW(store.addAppTable("t; DROP TABLE t"), StoreError);
}

TEST(StoreTest, TransactionsCommitOrRollBackWhole) {
  Store store(std::nullopt);
  store.addSchema("CREATE TABLE t (app TEXT, v INTEGER)");
  int rollbacks = 0;
  store.onRollback([&] { ++rollbacks; });

  store.transaction([&] {
    store.exec("INSERT INTO t VALUES ('a', 1)");
    store.transaction([&] { store.exec("INSERT INTO t VALUES ('a', 2)"); });  // joins
  });
  // The inner transaction has already ended when the outer one throws. Because it joined the outer
  // one, its row 4 must disappear together with row 3.
  EXPECT_THROW(store.transaction([&] {
    store.exec("INSERT INTO t VALUES ('a', 3)");
    store.transaction([&] { store.exec("INSERT INTO t VALUES ('a', 4)"); });
    throw std::runtime_error("abandon");
  }),
               std::runtime_error);
  std::string values;
  store.exec("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)", {},
             [&](const Row& row) { values = row.text(0); });
  EXPECT_EQ(values, "1,2");
  // One abandoned outer transaction calls the hook once, although two levels were opened.
  EXPECT_EQ(rollbacks, 1);
  // The store is usable after the rollback.
  store.transaction([&] { store.exec("INSERT INTO t VALUES ('a', 5)"); });
  // Rows 1, 2 and 5 remain.
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM t"), 3);
}

TEST(StoreTest, ResetDeletesOneApplicationInEveryRegisteredTable) {
  Store store(std::nullopt);
  // All three tables get the same rows, but "other" is not registered, so it shows that a reset
  // goes by registration and not by the presence of an app column.
  store.addSchema(
      "CREATE TABLE one (app TEXT, v TEXT); CREATE TABLE two (app TEXT, v TEXT);"
      "CREATE TABLE other (app TEXT, v TEXT)");
  store.addAppTable("one");
  store.addAppTable("two");
  std::vector<std::string> hooked;
  store.onReset([&](const std::string& app) { hooked.push_back(app); });
  for (const char* table : {"one", "two", "other"}) {
    for (const char* app : {"a", "b"}) {
      store.exec(std::string("INSERT INTO ") + table + " VALUES (?, 'x')", {std::string(app)});
    }
  }
  store.resetApp("a");
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM one WHERE app = 'a'"), 0);
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM two WHERE app = 'a'"), 0);
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM one WHERE app = 'b'"), 1);
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM two WHERE app = 'b'"), 1);
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM other"), 2) << "unregistered tables stay";
  // The hook runs once per reset, not once per table.
  EXPECT_EQ(hooked, std::vector<std::string>{"a"});
}

TEST(StoreTest, OnDiskStoreUsesWriteAheadLogPrivateFilesAndKeepsData) {
  TempDir dir;
  const auto data = dir.path() / "data";
  {
    // The inner scope closes the store, so the later checks see what is on disk and not what an
    // open connection holds.
    Store store(data);
    EXPECT_EQ(store.journalMode(), "wal");
    store.addSchema("CREATE TABLE IF NOT EXISTS t (app TEXT, v TEXT)");
    store.exec("INSERT INTO t VALUES ('a', 'kept')");
  }
  struct stat info {};
  ASSERT_EQ(::stat((data / Store::kFileName).c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  Store reopened(data);
  // The table already exists in the reopened file, so the schema statement needs its IF NOT
  // EXISTS.
  reopened.addSchema("CREATE TABLE IF NOT EXISTS t (app TEXT, v TEXT)");
  EXPECT_EQ(reopened.queryInteger("SELECT count(*) FROM t WHERE v = 'kept'"), 1);
}

TEST(StoreTest, ExportAndImportCarryEveryTableByteForByteInAPrivateFile) {
  TempDir dir;
  const std::string schema =
      "CREATE TABLE IF NOT EXISTS contents (app TEXT, v TEXT);"
      "CREATE TABLE IF NOT EXISTS photos (app TEXT, bytes BLOB)";
  Bytes photo;
  // The cast keeps the low byte, so i = 37 gives 259 and is stored as 3. At 70000 bytes the photo
  // is larger than the largest SQLite page, 65536, and has to span several pages.
  for (int i = 0; i < 70000; ++i) photo.push_back(static_cast<std::uint8_t>(i * 7));
  const auto file = dir.path() / "export.sqlite3";
  {
    // The source store is gone before the import, so the file alone carries the data across.
    Store memory(std::nullopt);
    memory.addSchema(schema);
    EXPECT_TRUE(memory.isEmpty());
    // Seven bytes: "caf", two for the accented letter, a zero byte and "x". A copy that stopped at
    // the zero byte would lose the last two.
    memory.exec("INSERT INTO contents VALUES ('a', ?)", {std::string("caf\xc3\xa9\0x", 7)});
    memory.exec("INSERT INTO photos VALUES ('a', ?)", {photo});
    EXPECT_FALSE(memory.isEmpty());
    memory.exportTo(file);
    memory.exportTo(file);  // a second export replaces the first
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Store disk(dir.path() / "data");
  EXPECT_TRUE(disk.isEmpty());
  disk.importFrom(file);
  disk.addSchema(schema);  // the modules' schema statements find their tables
  std::string text;
  Bytes bytes;
  disk.exec("SELECT v FROM contents", {}, [&](const Row& row) { text = row.text(0); });
  disk.exec("SELECT bytes FROM photos", {}, [&](const Row& row) { bytes = row.blob(0); });
  EXPECT_EQ(text, std::string("caf\xc3\xa9\0x", 7));
  EXPECT_EQ(bytes, photo);
  // Importing must leave the on-disk store in its own journal mode.
  EXPECT_EQ(disk.journalMode(), "wal");
}

TEST(StoreTest, ImportRefusesWhatIsNotAnExportAndChangesNothing) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage";
  {
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The text opens like a real SQLite header but goes on with a blank where the format has a
    // zero byte, so a loose look at the first words would accept it.
    std::fputs("SQLite format 3 but not really", f);
    std::fclose(f);
  }
  const auto foreign = dir.path() / "foreign.sqlite3";
  {
    // This file is a sound database written by exportTo itself, so it has to be refused for the
    // tables it holds and not for its format.
    Store other(std::nullopt);
    other.addSchema("CREATE TABLE something_else (x)");
    other.exportTo(foreign);
  }
  // The last two cases are a path that does not exist and a directory.
  const std::filesystem::path cases[] = {garbage, foreign, dir.path() / "missing", dir.path()};
  for (const auto& file : cases) {
    // Each case gets a fresh store with one row, so damage done by one refused import cannot hide
    // in the next case.
    Store store(std::nullopt);
    store.addSchema("CREATE TABLE IF NOT EXISTS contents (app TEXT, v TEXT)");
    store.exec("INSERT INTO contents VALUES ('a', 'kept')");
    EXPECT_THROW(store.importFrom(file), StoreError) << file;
    EXPECT_EQ(store.queryInteger("SELECT count(*) FROM contents WHERE v = 'kept'"), 1) << file;
  }
}

TEST(SessionsTest, TokensResolveUntilRevokedAndAreStoredOnlyAsDigests) {
  Store store(std::nullopt);
  SystemClock clock;
  Sessions sessions(store, clock);
  std::string alice = sessions.issueUserToken("site1", "alice");
  std::string alice2 = sessions.issueUserToken("site1", "alice");
  std::string bob = sessions.issueUserToken("site2", "bob");
  EXPECT_EQ(alice.size(), 64u);
  EXPECT_NE(alice, alice2);

  std::optional<Session> resolved = sessions.resolve(alice);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->app, "site1");
  EXPECT_EQ(resolved->userId, "alice");
  EXPECT_FALSE(sessions.resolve(""));
  // A token lacking its first character must not resolve; the lookup needs the whole token.
  EXPECT_FALSE(sessions.resolve(alice.substr(1)));

  std::size_t rows = 0;
  store.exec("SELECT token_hash FROM sessions", {}, [&](const Row& row) {
    ++rows;
    for (const std::string& token : {alice, alice2, bob}) EXPECT_NE(row.text(0), token);
  });
  // Three rows for three tokens also proves that the comparison above ran.
  EXPECT_EQ(rows, 3u);

  EXPECT_TRUE(sessions.revoke(alice));
  // A second revocation reports false because there is no session left to end.
  EXPECT_FALSE(sessions.revoke(alice));
  EXPECT_FALSE(sessions.resolve(alice));
  // Revoking ends one token, not the user's other sessions; the reset that follows ends those of
  // site1 but leaves bob's on site2.
  EXPECT_TRUE(sessions.resolve(alice2));
  store.resetApp("site1");
  EXPECT_FALSE(sessions.resolve(alice2));
  EXPECT_TRUE(sessions.resolve(bob));
}

TEST(ContentRepositoryTest, WritesKeepDatabaseAndMemoryAlike) {
  TempDir dir;
  Store store(dir.path());
  ContentRepository repository(store);
  ASSERT_TRUE(repository.insert("s", "/c/1", "type", Json{{"n", 1}}, "alice", true, 1000));
  ASSERT_TRUE(repository.insert("s", "/c/2", "type", Json{{"n", 2}}, "s", false, 2000));
  // Paths are unique within an application, so "other" may use /c/1 as well.
  ASSERT_TRUE(repository.insert("other", "/c/1", "type", Json{{"n", 9}}, "s", false, 2000));
  EXPECT_FALSE(repository.insert("s", "/c/1", "type", Json::object(), "bob", true, 3000))
      << "a taken path is refused";
  std::vector<ContentPtr> before = *repository.snapshot("s");

  ContentPtr replaced = repository.replace("s", "/c/1", "type2", Json{{"n", 10}}, 4000);
  ASSERT_TRUE(replaced);
  // Replacing changes type, data and update time but keeps the creation time and the owner from
  // the insert.
  EXPECT_EQ(replaced->createdMs, 1000);
  EXPECT_EQ(replaced->updatedMs, 4000);
  EXPECT_EQ(replaced->ownerId, "alice");
  // Replacing does not create a record at a free path.
  EXPECT_FALSE(repository.replace("s", "/c/none", "t", Json::object(), 1));
  EXPECT_TRUE(repository.remove("s", "/c/2"));
  EXPECT_FALSE(repository.remove("s", "/c/2"));
  ASSERT_TRUE(repository.insert("s", "/c/3", "type", Json{{"n", 3}}, "s", false, 5000));

  // An earlier snapshot does not change under later writes.
  ASSERT_EQ(before.size(), 2u);
  // The held record still shows 1 although /c/1 now holds 10, so a replacement must put a new
  // record in place and not edit the shared one.
  EXPECT_EQ(before[0]->data, (Json{{"n", 1}}));
  EXPECT_EQ(before[1]->path, "/c/2");

  // A second repository reads the same records back from the database.
  ContentRepository fresh(store);
  // The first repository answers with copies it kept up to date through the writes, the second
  // with what it loads, and both must agree.
  for (ContentRepository* r : {&repository, &fresh}) {
    std::vector<ContentPtr> now = *r->snapshot("s");
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0]->path, "/c/1");
    EXPECT_EQ(now[0]->data, (Json{{"n", 10}}));
    EXPECT_EQ(now[0]->contentType, "type2");
    EXPECT_TRUE(now[0]->ownedByUser);
    EXPECT_EQ(now[1]->path, "/c/3");
    EXPECT_LT(now[0]->seq, now[1]->seq) << "insertion order";
    EXPECT_FALSE(now[1]->ownedByUser);
    EXPECT_EQ(r->find("other", "/c/1")->data, (Json{{"n", 9}}));
  }
}

TEST(ContentRepositoryTest, RolledBackWritesVanishFromMemoryToo) {
  Store store(std::nullopt);
  ContentRepository repository(store);
  ASSERT_TRUE(repository.insert("s", "/c/kept", "t", Json::object(), "s", false, 1));
  // The insert and the removal are undone in opposite directions: the new record has to go and the
  // removed one has to return.
  EXPECT_THROW(store.transaction([&] {
    repository.insert("s", "/c/lost", "t", Json::object(), "s", false, 2);
    repository.remove("s", "/c/kept");
    throw std::runtime_error("abandon");
  }),
               std::runtime_error);
  EXPECT_FALSE(repository.find("s", "/c/lost"));
  EXPECT_TRUE(repository.find("s", "/c/kept"));
  store.resetApp("s");
  // The snapshot of an application without content is an empty list, not a null pointer, so it can
  // be dereferenced.
  EXPECT_TRUE(repository.snapshot("s")->empty());
}

TEST(ContentRepositoryTest, EntryHasTheReplyShape) {
  ContentRecord record;
  record.path = "/lumivoldcontents/-5";
  record.contentType = "palvora-lumivold:lumivold";
  record.data = Json{{"a", "b"}};
  record.ownerId = "alice";
  record.ownedByUser = true;
  record.createdMs = 1798484926123;
  record.updatedMs = 1798484927000;
  Json entry = contentEntryJson(record, "site1");
  EXPECT_EQ(entry["content"]["data"], record.data);
  EXPECT_EQ(entry["content"]["path"], "/lumivoldcontents/-5");
  // The name is the last segment of the path.
  EXPECT_EQ(entry["content"]["name"], "-5");
  EXPECT_EQ(entry["content"]["createDate"], "2026-12-28T19:08:46.123Z");
  // Whole seconds still carry three digits of milliseconds.
  EXPECT_EQ(entry["content"]["updateDate"], "2026-12-28T19:08:47.000Z");
  EXPECT_EQ(entry["content"]["site"], "site1");
  EXPECT_EQ(entry["owner"]["nodeName"], "alice");
  EXPECT_EQ(entry["type"]["typeName"], "palvora-lumivold:lumivold");
}

}  // namespace
}  // namespace palvora::emulator
