// The idiomatic API's futures awaited from C++20 coroutines against the emulator: each
// co_await resumes on the client's executor (here the main queue, drained by the test's
// thread), with the operation's outcome, in order.
#include <coroutine>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "palvora/Client.h"
#include "palvora/PalvoraMainQueue.h"
#include "palvora/Session.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

static_assert(__cplusplus >= 202002L, "this test is built as C++20");

struct Book {
  std::string title;
  int year = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, year)

// The smallest coroutine type: starts at once, and marks `done` when it ends.
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

class ModernCoroutineTest : public IntegrationTest {};

Task flow(Client client, std::thread::id mainThread, std::vector<std::string>& trace, bool& done) {
  // Arguments are named before each co_await: GCC 12 destroys a braced temporary that lives
  // across a suspension wrongly (a compiler fault, not one of the library's).
  const Book awaited{"Awaited", 2021};
  Result<Stored<Book>> made = co_await client.createAsync("Book", awaited);
  trace.push_back(std::string("created ") + (made.ok() ? made.value().value.title : "failed") +
                  (std::this_thread::get_id() == mainThread ? " on main" : " elsewhere"));
  const Query recent = Query("Book").where(field("year") > 2000);
  Result<Page<Stored<Book>>> page = co_await client.searchAsync<Book>(recent);
  trace.push_back("found " + std::to_string(page.ok() ? page.value().total : -1) +
                  (std::this_thread::get_id() == mainThread ? " on main" : " elsewhere"));
  const Query refused = Query("Book").where(field("a'b") == 1);
  Result<std::int64_t> none = co_await client.countAsync(refused);
  trace.push_back(none.ok() ? "count ok" : "count " + none.error().domain());
  Result<void> removed = co_await client.removeAsync(made.value().path);
  trace.push_back(removed.ok() ? "removed" : "remove failed");
  done = true;
}

TEST_F(ModernCoroutineTest, CoAwaitResumesOnTheClientsExecutorWithEachOutcome) {
  ClientConfig config;
  config.apiKey = kApiKey;
  config.serviceAddress = emulator().url();
  Client client(config);
  std::vector<std::string> trace;
  bool done = false;
  flow(client, std::this_thread::get_id(), trace, done);
  ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return done; }, std::chrono::seconds(30)));
  EXPECT_EQ(trace, (std::vector<std::string>{"created Awaited on main", "found 1 on main",
                                             "count JSON_PUT_EXCEPTION", "removed"}));
}

}  // namespace
}  // namespace palvora::testing
