// Store::write under concurrency: writes that wait together share one transaction, yet each
// is stored once or fails alone, and a full disk fails only the writes that needed room.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stores/Store.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using palvora::testing::TempDir;

enum class Outcome { Returned, Refused, StoreFailed, StoreFull, Other };

// Runs `count` writes at once: the store's lock is held until every one of them is queued,
// so they run as groups (the first caller leads, the others wait behind it). `body(i)` is the
// i-th write; the outcome of each, and whether its body ran on another caller's thread.
struct Burst {
  std::vector<Outcome> outcomes;
  std::vector<char> ranElsewhere;
};

Burst writeAtOnce(Store& store, int count, const std::function<void(int)>& body) {
  Burst burst{std::vector<Outcome>(static_cast<std::size_t>(count), Outcome::Other),
              std::vector<char>(static_cast<std::size_t>(count), 0)};
  std::vector<std::thread> threads;
  {
    StoreLock held(store.mutex());
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        const auto caller = std::this_thread::get_id();
        auto& outcome = burst.outcomes[static_cast<std::size_t>(i)];
        try {
          store.write([&] {
            if (std::this_thread::get_id() != caller)
              burst.ranElsewhere[static_cast<std::size_t>(i)] = 1;
            body(i);
          });
          outcome = Outcome::Returned;
        } catch (const StoreFullError&) {
          outcome = Outcome::StoreFull;
        } catch (const StoreError&) {
          outcome = Outcome::StoreFailed;
        } catch (const std::runtime_error&) {
          outcome = Outcome::Refused;
        }
      });
    }
    while (store.pendingWrites() < count) std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  return burst;
}

bool anyElsewhere(const Burst& burst) {
  for (char c : burst.ranElsewhere)
    if (c) return true;
  return false;
}

TEST(GroupCommitTest, WritesWaitingTogetherAreEachStoredOnceOrFailAlone) {
  TempDir dir;
  const auto data = dir.path() / "data";
  constexpr int kWriters = 24;
  const char* const kSchema =
      "CREATE TABLE IF NOT EXISTS w (id INTEGER PRIMARY KEY, caller INTEGER NOT NULL UNIQUE)";
  {
    Store store(data);
    store.addSchema(kSchema);
    store.exec("INSERT INTO w (caller) VALUES (-1)");
    // Every sixth write throws after its insert, every sixth from the fourth breaks a
    // constraint after it; the others are plain inserts.
    Burst burst = writeAtOnce(store, kWriters, [&](int i) {
      store.exec("INSERT INTO w (caller) VALUES (?)", {std::int64_t{i}});
      if (i % 6 == 1) throw std::runtime_error("refused");
      if (i % 6 == 4) store.exec("INSERT INTO w (caller) VALUES (-1)");
    });
    EXPECT_TRUE(anyElsewhere(burst)) << "the writes did not run as a group";
    for (int i = 0; i < kWriters; ++i) {
      const Outcome expected = i % 6 == 1   ? Outcome::Refused
                               : i % 6 == 4 ? Outcome::StoreFailed
                                            : Outcome::Returned;
      EXPECT_EQ(burst.outcomes[static_cast<std::size_t>(i)], expected) << "write " << i;
    }
  }
  // What was reported stored is on disk, once; nothing of a failed write is.
  Store reopened(data);
  reopened.addSchema(kSchema);
  for (int i = 0; i < kWriters; ++i) {
    const bool stored = i % 6 != 1 && i % 6 != 4;
    EXPECT_EQ(reopened.queryInteger("SELECT count(*) FROM w WHERE caller = ?", {std::int64_t{i}}),
              stored ? 1 : 0)
        << "write " << i;
  }
  EXPECT_EQ(reopened.queryInteger("SELECT count(*) FROM w WHERE caller = -1"), 1);
}

TEST(GroupCommitTest, AFullDiskFailsOnlyTheWritesThatNeededRoomAndKeepsWhatWasStored) {
  TempDir dir;
  Store store(dir.path() / "data");
  store.addSchema("CREATE TABLE IF NOT EXISTS w (caller INTEGER PRIMARY KEY, note TEXT)");
  constexpr int kWriters = 16;
  for (int i = 0; i < kWriters; ++i)
    store.exec("INSERT INTO w VALUES (?, 'old')", {std::int64_t{i}});
  const auto pages = store.queryInteger("PRAGMA page_count");
  ASSERT_TRUE(pages);
  store.exec("PRAGMA max_page_count = " + std::to_string(*pages));

  // Even writes change a row in place; odd ones add a row far larger than a page.
  Burst burst = writeAtOnce(store, kWriters, [&](int i) {
    if (i % 2 == 0) {
      store.exec("UPDATE w SET note = 'new' WHERE caller = ?", {std::int64_t{i}});
    } else {
      store.exec("INSERT INTO w VALUES (?, hex(randomblob(65536)))", {std::int64_t{100 + i}});
    }
  });
  EXPECT_TRUE(anyElsewhere(burst)) << "the writes did not run as a group";
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(burst.outcomes[static_cast<std::size_t>(i)],
              i % 2 == 0 ? Outcome::Returned : Outcome::StoreFull)
        << "write " << i;
    EXPECT_EQ(store.queryInteger("SELECT count(*) FROM w WHERE caller = ? AND note = 'new'",
                                 {std::int64_t{i}}),
              i % 2 == 0 ? 1 : 0)
        << "write " << i;
  }
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM w"), kWriters);

  // With room again, writes go on.
  store.exec("PRAGMA max_page_count = 1000000");
  store.write([&] { store.exec("INSERT INTO w VALUES (999, hex(randomblob(65536)))"); });
  EXPECT_EQ(store.queryInteger("SELECT count(*) FROM w"), kWriters + 1);
}

}  // namespace
}  // namespace palvora::emulator
