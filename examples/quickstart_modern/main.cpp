// The quickstart session in the idiomatic API: a palvora::Client built from its own
// configuration, typed models, Result values, futures delivered on the main queue, and two
// users signed in at once as two sessions.
//
// Run it through the emulator, which starts a local service and hands over its address and API
// key (PALVORA_EMULATOR_URL, PALVORA_API_KEY):
//
//   palvora-emulator exec -- quickstart_modern [path/to/photo.jpg]
#include <palvora/palvora.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The application's own model: stored, read and searched as itself.
struct Book {
  std::string title;
  std::string author;
  int year = 0;
  double rating = 0;
  bool available = false;
  std::vector<std::string> tags;
  std::string edition;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Book, title, author, year, rating, available, tags,
                                                edition)

struct Note {
  std::string text;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Note, text)

int failures = 0;

void step(const std::string& text) { std::cout << "\n== " << text << "\n"; }

void say(const std::string& text) { std::cout << "   " << text << "\n"; }

// Reports a failed result and remembers it for the exit status.
template <typename T>
bool check(const palvora::Result<T>& result, const std::string& what) {
  if (result.ok()) return true;
  ++failures;
  std::cout << "   FAILED: " << what << " (" << result.error().domain() << ": "
            << result.error().message() << ")\n";
  return false;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs the main queue, delivering futures' outcomes, until `done` holds.
void drainUntil(const std::function<bool()>& done) {
  if (!PalvoraMainQueue::runUntil(done, std::chrono::seconds(30))) {
    ++failures;
    std::cout << "   FAILED: background work did not finish in time\n";
  }
}

using palvora::field;
using palvora::Query;

// A few more books through the asynchronous form; each outcome arrives on the main queue.
void addCatalogueInBackground(const palvora::Client& client) {
  struct Entry {
    const char* title;
    const char* author;
    int year;
    double lat, lon;
  };
  const Entry entries[] = {{"Harbour Lights", "Ann Example", 2004, 41.04, 29.00},
                           {"Harvest Moon", "Bo Writer", 1987, 41.00, 28.95},
                           {"Northern Roads", "Ann Example", 2011, 59.33, 18.06},
                           {"O'Brien's Garden", "Cy O'Brien", 1995, 40.99, 29.03}};
  int pending = 0;
  for (const Entry& e : entries) {
    Book book;
    book.title = e.title;
    book.author = e.author;
    book.year = e.year;
    palvora::Attachments extra;
    extra.positions["shop"] = PalvoraGeoLocation::initWithLatitude(e.lat, e.lon);
    ++pending;
    client.createAsync("Book", book, extra)
        .then([&pending](palvora::Result<palvora::Stored<Book>> made) {
          --pending;
          if (check(made, "background create")) {
            say("created " + made.value().value.title + " at " + made.value().path);
          }
        });
  }
  say("submitted " + std::to_string(pending) + " creates; running the main loop");
  drainUntil([&] { return pending == 0; });
}

void queries(const palvora::Client& client) {
  step("Search with conditions (asynchronously), count, and a circle search");
  bool done = false;
  client
      .searchAsync<Book>(Query("Book")
                             .where(field("author") == "Ann Example" && field("year") > 1990)
                             .orderBy("year"))
      .then([&](palvora::Result<palvora::Page<palvora::Stored<Book>>> page) {
        done = true;
        if (!check(page, "search")) return;
        say("books by Ann Example after 1990, oldest first: " +
            std::to_string(page.value().items.size()) + " of " +
            std::to_string(page.value().total));
        for (const auto& b : page.value().items) {
          say("  " + std::to_string(b.value.year) + "  " + b.value.title);
        }
      });
  drainUntil([&] { return done; });

  // A value typed by a user travels safely, quotes included.
  auto obriens = client.count(Query("Book").where(field("author") == "Cy O'Brien"));
  if (check(obriens, "count")) say("books by Cy O'Brien: " + std::to_string(obriens.value()));
  auto har = client.count(Query("Book").where(field("title").startsWith("Har")));
  if (check(har, "count")) say("titles starting with \"Har\": " + std::to_string(har.value()));

  auto nearby = client.searchCircle<Book>(
      Query("Book"), PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530), 10.0, "shop");
  if (check(nearby, "circle search")) {
    say("books within 10 km of Istanbul's old town, nearest first:");
    for (const auto& b : nearby.value().items) say("  " + b.value.title);
  }

  step("Answer a search from the local response cache");
  auto fromNetwork = client.search<Book>(Query("Book"));  // the default policy stores replies
  client.setCachePolicy(CacheTypeCacheOnly);
  auto fromCache = client.search<Book>(Query("Book"));  // no request under cache-only
  client.setCachePolicy(CacheTypeDefault);
  if (check(fromNetwork, "network search") && check(fromCache, "cached search")) {
    say("network: " + std::to_string(fromNetwork.value().items.size()) + " books; cache only: " +
        std::to_string(fromCache.value().items.size()) + " books, with no request sent");
  }
}

palvora::Result<palvora::Session> registerAndSignIn(const palvora::Client& client,
                                                    const std::string& email,
                                                    const std::string& password,
                                                    const std::string& nickname) {
  palvora::Account account;
  account.email = email;
  account.password = password;
  account.nickname = nickname;
  auto made = client.registerUserAsync(account).get();  // waits off the main queue
  if (!check(made, "registration of " + email)) return made.error();
  say("registered " + email + " (new user: " + (made.value().isNewUser ? "yes" : "no") + ")");
  return client.signIn(email, password);
}

void users(const palvora::Client& client) {
  step("Register two users, sign both in at once, and keep objects of their own");
  auto ann = registerAndSignIn(client, "ann@example.org", "correct horse battery", "ann");
  auto bo = registerAndSignIn(client, "bo@example.org", "tr0ub4dor&3", "bo");
  if (!check(ann, "Ann's sign-in") || !check(bo, "Bo's sign-in")) return;
  say("signed in as " + ann.value().user().nickname.value_or("?") + " and " +
      bo.value().user().nickname.value_or("?") + ", two sessions in one process");
  auto wrong = client.signIn("ann@example.org", "wrong password");
  say(std::string("a wrong password is refused: ") +
      (wrong.ok() ? "no" : "yes, " + wrong.error().message()));

  // Each session's requests carry its own user's token: both write at the same time.
  std::thread annWrites([&] {
    auto note = ann.value().create("Note", Note{"Ann's private reading list"});
    if (check(note, "Ann's create")) say("Ann's note stored at " + note.value().path);
  });
  std::thread boWrites([&] {
    auto note = bo.value().create("Note", Note{"Bo's shopping list"});
    if (check(note, "Bo's create")) say("Bo's note stored at " + note.value().path);
  });
  annWrites.join();
  boWrites.join();
  auto annsNotes = ann.value().search<Note>(Query("Note"));
  auto bosNotes = bo.value().search<Note>(Query("Note"));
  if (check(annsNotes, "Ann's search") && check(bosNotes, "Bo's search")) {
    say("notes Ann sees: " + std::to_string(annsNotes.value().items.size()) +
        ", notes Bo sees: " + std::to_string(bosNotes.value().items.size()));
  }
  auto all = client.count(Query("Note"));
  if (check(all, "count")) say("notes the application holds: " + std::to_string(all.value()));
}

// The emulator's admin endpoints stand in for what a real backend shows in its console.
nlohmann::json emulatorAdmin(const std::string& path, const std::string& query) {
  const char* url = std::getenv("PALVORA_EMULATOR_URL");
  const char* key = std::getenv("PALVORA_API_KEY");
  const char* admin = std::getenv("PALVORA_ADMIN_TOKEN");
  if (!url || !key || !admin) return nullptr;
  palvora::platform::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url) + path + "?apiKey=" + key + "&adminToken=" + admin + query;
  request.contentType = "application/json";
  palvora::platform::HttpReply reply = palvora::platform::transport()->perform(request);
  if (!reply.received()) return nullptr;
  return nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
}

void push(const palvora::Client& client) {
  step("Register this device for pushes and send some");
  PalvoraDeviceDetail device;
  device.setToken(std::string("<740f4707 bebcf74f 9b7c25d4 8e335894>"));
  device.setDeviceGroupList(std::vector<std::string>{"beta"});
  if (check(client.registerDevice(device), "device registration")) {
    say("iOS device registered in group beta");
  }
  emulatorAdmin("/admin/push/registerDevice",
                "&regId=android-demo-1&deviceGroups=%5B%22beta%22%5D");
  say("an Android test device joined group beta (emulator admin)");

  palvora::PushMessage toIos;
  toIos.message = "Hello iOS";
  toIos.android = false;
  bool sent = false;
  client.sendPushAsync(toIos).then([&](palvora::Result<PalvoraPushInfoMap> infos) {
    sent = true;
    if (!check(infos, "iOS send")) return;
    for (const auto& [platform, info] : infos.value()) {
      say("to " + platform + ": " + std::to_string(info.successfullDeviceCount()) + " device(s), " +
          std::to_string(info.failedDeviceCount()) + " failed");
    }
  });
  drainUntil([&] { return sent; });

  palvora::PushMessage toBeta;
  toBeta.message = "Hello beta testers";
  toBeta.deviceGroups = {"beta"};
  auto infos = client.sendPush(toBeta);
  if (check(infos, "send to both platforms")) {
    for (const auto& [platform, info] : infos.value()) {
      say("to " + platform + ": " + std::to_string(info.successfullDeviceCount()) + " device(s), " +
          std::to_string(info.failedDeviceCount()) + " failed");
    }
  }
  nlohmann::json sends = emulatorAdmin("/admin/push/sends", "");
  if (sends.is_object()) {
    for (const auto& s : sends.value("result", nlohmann::json::array())) {
      say("recorded by the emulator: \"" + s.value("message", std::string()) + "\" to " +
          s.value("channels", nlohmann::json::array()).dump());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  palvora::ClientConfig config = palvora::ClientConfig::fromEnvironment();
  if (config.apiKey.empty()) {
    std::cerr << "quickstart_modern: PALVORA_API_KEY is not set. Run it through the emulator:\n"
                 "  palvora-emulator exec -- quickstart_modern\n";
    return 2;
  }
  std::string photoPath = argc > 1 ? argv[1] : PALVORA_EXAMPLE_PHOTO;

  step("Configure a client");
  // Keep this session's files (cache, preferences, credentials) out of the user's own.
  palvora::platform::setApplicationName("palvora-quickstart-modern");
  palvora::Client client(config);
  say("service: " + client.serviceAddress());

  step("Create a content object with values, a position and a photo");
  Book book{"The Shore of Istanbul", "Ann Example", 1998, 4.5, true, {"novel", "travel"}, ""};
  palvora::Attachments extra;
  extra.positions["shop"] = PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530);
  extra.photos["cover"] = readFile(photoPath);
  say("photo: " + photoPath + " (" + std::to_string(extra.photos["cover"].size()) + " bytes)");
  auto created = client.createAsync("Book", book, extra);
  created.onProgress([](std::uint64_t sent, std::uint64_t total) {
    say("uploading the cover: " + std::to_string(sent) + " of " + std::to_string(total) + " bytes");
  });
  std::optional<palvora::Result<palvora::Stored<Book>>> made;
  created.then([&](palvora::Result<palvora::Stored<Book>> r) { made = std::move(r); });
  drainUntil([&] { return made.has_value(); });
  if (!made || !check(*made, "create")) return 1;
  palvora::Stored<Book> stored = made->value();
  say("created at path " + stored.path + " on " + stored.created);

  step("Read the stored values back");
  auto read = client.get("Book", stored.path);  // untyped: every stored field as JSON
  if (check(read, "get")) {
    const nlohmann::json& v = read.value().value;
    say("title:     " + v.value("title", std::string()));
    say("year:      " + std::to_string(v.value("year", 0)));
    say("rating:    " + std::to_string(v.value("rating", 0.0)));
    say(std::string("available: ") + (v.value("available", false) ? "yes" : "no"));
    say("tags:      " + v.value("tags", nlohmann::json::array()).dump());
    say("cover:     " + v.value("cover", std::string("(none)")));
  }
  const std::string coverUrl = read.ok() ? read.value().value.value("cover", std::string()) : "";

  step("Update it");
  stored.value.rating = 4.8;
  stored.value.edition = "second";
  auto updated = client.update(stored);
  if (check(updated, "update")) {
    say("updated on " + updated.value().updated + ", rating now " +
        std::to_string(updated.value().value.rating) + ", edition " +
        updated.value().value.edition);
  }

  step("Fetch the photo in two sizes");
  for (auto size : {PalvoraMedia::PhotoSizeOriginal, PalvoraMedia::PhotoSizeThumbnail}) {
    auto bytes = client.photo(coverUrl, size);
    std::string name = size == PalvoraMedia::PhotoSizeOriginal ? "original " : "thumbnail";
    if (check(bytes, "download of the " + name)) {
      say(name + ": " + std::to_string(bytes.value().size()) + " bytes");
    }
  }

  step("Add more books in the background");
  addCatalogueInBackground(client);
  queries(client);
  users(client);
  push(client);

  step("Delete the first book");
  if (check(client.remove(stored.path), "delete")) say("deleted " + stored.path);

  std::cout << "\n"
            << (failures == 0 ? "Session complete."
                              : "Session finished with " + std::to_string(failures) + " failures.")
            << "\n";
  return failures == 0 ? 0 : 1;
}
