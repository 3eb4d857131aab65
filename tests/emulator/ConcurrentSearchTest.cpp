// Searches of a database on disk run on read connections beside the writer: each still sees
// one state of the data (every page agrees with its total), and sees every write that was
// committed before it began. Built with ThreadSanitizer as well (scripts/test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "query/QueryEngine.h"
#include "stores/ContentRepository.h"
#include "stores/Store.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;
using Params = std::map<std::string, std::string>;

ContentQuery::Result search(ContentRepository& repository, const Params& params) {
  std::string error;
  const auto query = ContentQuery::fromParameters(
      [&params](const std::string& name) -> std::optional<std::string> {
        const auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
      },
      false, &error);
  EXPECT_TRUE(query) << error;
  if (!query) return {};
  return query->run(repository, "app", std::nullopt);
}

TEST(ConcurrentSearch, PagesAgreeWithTotalsAndSeeEveryEarlierWrite) {
  palvora::testing::TempDir dir;
  Store store(dir.path());
  ContentRepository repository(store);
  constexpr int kRounds = 150;
  constexpr int kSearchers = 3;

  // The writer keeps the number of "pair" objects even: two are created, or the two oldest
  // deleted, in one transaction at a time.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int oldest = 0;
    for (int i = 0; i < kRounds; ++i) {
      store.transaction([&] {
        for (int k : {2 * i, 2 * i + 1}) {
          repository.insert("app", "/c/pair" + std::to_string(k), "t",
                            Json{{"kind", "pair"}, {"n", k}}, "app", false, k);
        }
      });
      if (i % 3 == 2) {
        store.transaction([&] {
          for (int k = 0; k < 2; ++k)
            repository.remove("app", "/c/pair" + std::to_string(oldest++));
        });
      }
    }
    done = true;
  });

  // Each kind of search reads in more than one statement: the page and a count (sorted), or
  // the matches and then each object of the page (free text, decided in memory).
  const std::vector<Params> pairSearches = {
      {{"customCondition", "{kind : 'pair'}"}, {"max", "1000"}},
      {{"customCondition", "{kind : 'pair'}"},
       {"sortBy", "n"},
       {"sortOrder", "descending"},
       {"max", "4"}},
      {{"searchText", "pair"}, {"max", "1000"}},
  };
  std::atomic<int> searches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < kSearchers; ++t) {
    searchers.emplace_back([&, t] {
      for (int k = 0; !done || k < 5; ++k) {
        for (const Params& params : pairSearches) {
          const auto result = search(repository, params);
          const std::size_t max = std::stoul(params.at("max"));
          EXPECT_EQ(result.total % 2, 0u) << params.begin()->second;
          EXPECT_EQ(result.page.size(), std::min(result.total, max)) << params.begin()->second;
          for (std::size_t p = 1; p < result.page.size(); ++p) {
            if (params.count("sortBy")) {
              EXPECT_GT(result.page[p - 1]->data["n"], result.page[p]->data["n"]);
            }
          }
          ++searches;
        }
        // A search that begins after a create returned finds it.
        const std::string mine = "t" + std::to_string(t) + "-" + std::to_string(k);
        repository.insert("app", "/c/" + mine, "t", Json{{"kind", "mine"}, {"mark", mine}}, "app",
                          false, 0);
        const auto found = search(repository, {{"customCondition", "{mark : '" + mine + "'}"}});
        EXPECT_EQ(found.total, 1u) << mine;
      }
    });
  }
  writer.join();
  for (auto& searcher : searchers) searcher.join();
  EXPECT_GT(searches.load(), kSearchers * 5);

  const auto last = search(repository, {{"customCondition", "{kind : 'pair'}"}, {"max", "1000"}});
  EXPECT_EQ(last.total, static_cast<std::size_t>(2 * kRounds - 2 * (kRounds / 3)));
}

// Creates in an application with search indexes wait for their batch of index upkeep: each
// thread's create is found by the search that thread makes right after it, while the other
// threads create and search beside it.
TEST(ConcurrentSearch, EachCreateIsFoundByTheSearchThatFollowsIt) {
  palvora::testing::TempDir dir;
  Store store(dir.path());
  ContentRepository repository(store);
  repository.insert("app", "/c/seed", "t", Json{{"n", -1}}, "app", false, 0);
  ASSERT_EQ(search(repository, {{"customCondition", "{n : -1}"}}).total, 1u);  // makes n's index
  ASSERT_EQ(repository.indexes().count("app"), 1u);
  constexpr int kThreads = 4;
  constexpr int kCreates = 500;
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kCreates; ++k) {
        const int n = t * kCreates + k;
        repository.insert("app", "/c/" + std::to_string(n), "t", Json{{"n", n}}, "app", false, n);
        if (search(repository, {{"customCondition", "{n : " + std::to_string(n) + "}"}}).total !=
            1) {
          ++missed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(repository.count("app"), kThreads * kCreates + 1);
}

// The log is copied into the database file beside the writes (past its checkpoint size many
// times here) and the reads: each read sees every earlier commit, and everything is there
// after the store was closed and opened again.
TEST(ConcurrentSearch, WritesPastTheCheckpointSizeAreKeptWhole) {
  palvora::testing::TempDir dir;
  constexpr std::int64_t kRows = 3000;  // a page or more each: about 6000 pages of log
  {
    Store store(dir.path());
    store.addSchema("CREATE TABLE t (n INTEGER PRIMARY KEY, b BLOB)");
    std::atomic<std::int64_t> written{0};
    std::thread reader([&] {
      std::int64_t seen = 0;
      while (seen < kRows) {
        const std::int64_t before = written;
        store.read([&](Store::Reader& r) {
          seen = r.queryInteger("SELECT COUNT(*) FROM t").value_or(-1);
        });
        EXPECT_GE(seen, before);
      }
    });
    const Bytes blob(4000, 7);
    for (std::int64_t n = 1; n <= kRows; ++n) {
      store.exec("INSERT INTO t (n, b) VALUES (?, ?)", {n, blob});
      written = n;
    }
    reader.join();
  }
  Store reopened(dir.path());
  EXPECT_EQ(reopened.queryInteger("SELECT COUNT(*) FROM t WHERE length(b) = 4000"), kRows);
}

// A read refuses a statement that writes, on disk (a read connection) and in memory (the
// store's own connection).
TEST(ConcurrentSearch, ReadsRefuseWrites) {
  palvora::testing::TempDir dir;
  for (const auto& where :
       {std::optional<std::filesystem::path>(dir.path()), std::optional<std::filesystem::path>()}) {
    Store store(where);
    store.addSchema("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    store.read([](Store::Reader& reader) {
      EXPECT_THROW(reader.exec("INSERT INTO t VALUES (2)"), StoreError);
      EXPECT_THROW(reader.exec("DELETE FROM t"), StoreError);
      EXPECT_EQ(reader.queryInteger("SELECT COUNT(*) FROM t"), 1);
    });
    EXPECT_EQ(store.queryInteger("SELECT COUNT(*) FROM t"), 1);
  }
}

// A database replaced by an import is what the next read sees, on every read connection.
TEST(ConcurrentSearch, ReadsAfterAnImportSeeTheImportedData) {
  palvora::testing::TempDir dir;
  const auto exported = dir.path() / "export.sqlite3";
  {
    Store store(dir.path() / "one");
    ContentRepository repository(store);
    for (int k = 0; k < 3; ++k) {
      repository.insert("app", "/c/" + std::to_string(k), "t", Json{{"kind", "old"}}, "app", false,
                        k);
    }
    store.exportTo(exported);
  }
  Store store(dir.path() / "two");
  store.addSchema("CREATE TABLE contents (v TEXT); INSERT INTO contents VALUES ('new')");
  // Reads from several threads at once, so several read connections hold prepared statements.
  auto readFromThreads = [&store](std::int64_t expected) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&store, expected] {
        for (int k = 0; k < 20; ++k) {
          store.read([&](Store::Reader& reader) {
            EXPECT_EQ(reader.queryInteger("SELECT COUNT(*) FROM contents"), expected);
          });
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  readFromThreads(1);
  store.importFrom(exported);
  readFromThreads(3);
  ContentRepository repository(store);
  EXPECT_EQ(search(repository, {{"customCondition", "{kind : 'old'}"}}).total, 3u);
}

}  // namespace
}  // namespace palvora::emulator
