// The quickstart's core in C++20 coroutines: each co_await of a palvora::Future resumes on the
// client's executor (the main queue, drained below) with the operation's Result.
//
//   palvora-emulator exec -- quickstart_modern_await
#include <palvora/palvora.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Book {
  std::string title;
  std::string author;
  int year = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, author, year)

struct Note {
  std::string text;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Note, text)

// A coroutine that starts at once and runs to its end; the program drains the main queue
// until `finished` is set.
struct Session {
  struct promise_type {
    Session get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

bool finished = false;
int failures = 0;

template <typename T>
bool check(const palvora::Result<T>& result, const std::string& what) {
  if (result.ok()) return true;
  ++failures;
  std::cout << "   FAILED: " << what << " (" << result.error().domain() << ": "
            << result.error().message() << ")\n";
  return false;
}

using palvora::field;
using palvora::Query;

Session run(palvora::Client client) {
  // The arguments of each co_await have names: GCC 12 mishandles a braced temporary that lives
  // across a suspension (a compiler fault).
  std::cout << "== Create three books, one co_await each\n";
  const std::vector<Book> books = {{"The Shore of Istanbul", "Ann Example", 1998},
                                   {"Harbour Lights", "Ann Example", 2004},
                                   {"Harvest Moon", "Bo Writer", 1987}};
  for (const Book& b : books) {
    auto made = co_await client.createAsync("Book", b);
    if (check(made, "create")) std::cout << "   " << b.title << " at " << made.value().path << "\n";
  }

  std::cout << "== Search and count\n";
  const Query annsBooks = Query("Book").where(field("author") == "Ann Example").orderBy("year");
  auto page = co_await client.searchAsync<Book>(annsBooks);
  if (check(page, "search")) {
    for (const auto& b : page.value().items) {
      std::cout << "   " << b.value.year << "  " << b.value.title << "\n";
    }
  }
  const Query startsWithHar = Query("Book").where(field("title").startsWith("Har"));
  auto har = co_await client.countAsync(startsWithHar);
  if (check(har, "count")) std::cout << "   titles starting with \"Har\": " << har.value() << "\n";

  std::cout << "== Sign a user in and keep a note of hers\n";
  palvora::Account ann;
  ann.email = "ann@example.org";
  ann.password = "correct horse battery";
  ann.nickname = "ann";
  auto registered = co_await client.registerUserAsync(ann);
  auto session = co_await client.signInAsync(*ann.email, *ann.password);
  if (check(registered, "registration") && check(session, "sign-in")) {
    const Note list{"Ann's reading list"};
    auto note = co_await session.value().createAsync("Note", list);
    if (check(note, "owned create")) std::cout << "   Ann's note at " << note.value().path << "\n";
    const Query notes("Note");
    auto mine = co_await session.value().searchAsync<Note>(notes);
    if (check(mine, "owner search")) {
      std::cout << "   notes Ann sees: " << mine.value().items.size() << "\n";
    }
  }
  finished = true;
}

}  // namespace

int main() {
  palvora::ClientConfig config = palvora::ClientConfig::fromEnvironment();
  if (config.apiKey.empty()) {
    std::cerr << "quickstart_modern_await: PALVORA_API_KEY is not set. Run it through the "
                 "emulator:\n  palvora-emulator exec -- quickstart_modern_await\n";
    return 2;
  }
  palvora::platform::setApplicationName("palvora-quickstart-modern");
  run(palvora::Client(config));
  if (!PalvoraMainQueue::runUntil([] { return finished; }, std::chrono::seconds(60))) {
    std::cout << "   FAILED: the session did not finish in time\n";
    return 1;
  }
  std::cout << "\n"
            << (failures == 0 ? "Session complete." : "Session finished with failures.") << "\n";
  return failures == 0 ? 0 : 1;
}
