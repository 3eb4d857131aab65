// A first session with the Palvora SDK, the way an application uses it.
//
// Run it through the emulator, which starts a local service, hands over its API key in
// PALVORA_API_KEY, and stops when the session ends:
//
//   palvora-emulator exec -- quickstart [path/to/photo.jpg]
#include <palvora/palvora.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// Tally of failed steps, raised by check() and drainUntil() and read at the end of main(), where
// it picks the closing message and the exit status. A step that fails adds to it and the session
// usually goes on, so one run can report several failures.
int failures = 0;

void step(const std::string& text) { std::cout << "\n== " << text << "\n"; }

void say(const std::string& text) { std::cout << "   " << text << "\n"; }

// Reports a failed operation with the library's error and remembers it for the exit status.
bool check(bool ok, const std::string& what, const std::optional<PalvoraError>& error) {
  // Success is judged by `ok` alone, and `error` only supplies the text of the failure line.
  // Operations that return a value pass a test of that value, while those that report only through
  // the error pass `!error`.
  if (ok) return true;
  ++failures;
  std::cout << "   FAILED: " << what;
  if (error) std::cout << " (" << error->domain() << ": " << error->message() << ")";
  std::cout << "\n";
  return false;
}

// Gives absent text a visible form, so optional getters can be joined into a line without testing
// each one.
std::string shown(const std::optional<std::string>& text) { return text ? *text : "(none)"; }

std::vector<std::uint8_t> readFile(const std::string& path) {
  // Binary mode keeps the bytes as stored; text mode would translate line endings on some
  // platforms and damage a photo. A file that cannot be opened yields an empty vector, because the
  // stream iterator then equals the end iterator at once.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Waits on the main queue, running deliveries as they arrive, until `done` holds.
void drainUntil(const std::function<bool()>& done) {
  // The predicate turns true through the deliveries that run during this wait, so callers set
  // their flag or counter inside the callback. A wait that reaches 30 seconds counts as one
  // failure, and control still returns to the caller.
  if (!PalvoraMainQueue::runUntil(done, std::chrono::seconds(30))) {
    ++failures;
    std::cout << "   FAILED: background work did not finish in time\n";
  }
}

// Puts a few more books into the catalogue through the background form, as an application
// would from its user-interface thread, and runs the main loop until all have reported.
void addCatalogueInBackground() {
  struct Book {
    const char* title;
    const char* author;
    int year;
    double lat, lon;
  };
  // These rows are picked to give the searches in queries() distinct answers. Two titles start
  // with "Har", one author has an apostrophe in the name, and Northern Roads lies at latitude
  // 59.33, far outside the 10 km circle around 41.015, 28.980.
  const Book books[] = {{"Harbour Lights", "Ann Example", 2004, 41.04, 29.00},
                        {"Harvest Moon", "Bo Writer", 1987, 41.00, 28.95},
                        {"Northern Roads", "Ann Example", 2011, 59.33, 18.06},
                        {"O'Brien's Garden", "Cy O'Brien", 1995, 40.99, 29.03}};
  int pending = 0;
  for (const auto& b : books) {
    auto book = PalvoraContent::initWithObjectName("Book");
    book->add("title", b.title);
    book->add("author", b.author);
    book->add("year", b.year);
    book->add("shop", PalvoraGeoLocation::initWithLatitude(b.lat, b.lon));
    // Counted before the create is submitted, so the total already covers this book whenever its
    // report arrives.
    ++pending;
    book->createInBackgroundWithBlock(
        [&pending](std::shared_ptr<PalvoraContent> created, std::optional<PalvoraError> error) {
          // Lowered before the result is looked at, so a failed create also counts as reported.
          // Otherwise one failure would keep the wait below running until its time limit.
          --pending;
          if (check(!error, "background create", error)) {
            say("created " + shown(created->getString("title")) + " at " + shown(created->path()));
          }
        });
  }
  say("submitted " + std::to_string(pending) + " creates; running the main loop");
  // One wait serves the whole batch: with four books the counter goes from 4 to 0 in whatever
  // order the reports come.
  drainUntil([&] { return pending == 0; });
}

void queries() {
  step("Search with conditions (in the background), count, and a circle search");
  auto query = PalvoraService::initWithName("Book");
  // With the earlier creates stored in a fresh service, three books fit both conditions: 1998 from
  // main(), then 2004 and 2011 from the catalogue. Harvest Moon has another author and an earlier
  // year.
  query->whereEqualWithKey("author", "Ann Example");
  query->whereGreatherThanWithKey("year", 1990);
  query->setSortBy(std::string("year"));
  bool done = false;
  query->searchInBackgroundWithBlock(
      [&](PalvoraService::ContentList books, std::optional<PalvoraError> error) {
        // Set ahead of the early return below, so a failed search ends the wait as well.
        done = true;
        if (!check(!error, "search", error)) return;
        say("books by Ann Example after 1990, oldest first: " + std::to_string(books.size()));
        for (const auto& b : books) {
          say("  " + std::to_string(b->getInt("year")) + "  " + shown(b->getString("title")));
        }
      });
  drainUntil([&] { return done; });

  // A value typed by a user travels safely, quotes included.
  auto byName = PalvoraService::initWithName("Book");
  byName->whereEqualWithKey("author", "Cy O'Brien");
  std::optional<PalvoraError> error;
  std::int64_t obriens = byName->count(&error);
  // A count is a plain number and cannot itself show failure, so the error decides whether it is
  // printed.
  if (check(!error, "count", error)) say("books by Cy O'Brien: " + std::to_string(obriens));

  auto prefix = PalvoraService::initWithName("Book");
  prefix->whereStartsWithWithKey("title", "Har");
  std::int64_t har = prefix->count(&error);
  if (check(!error, "count", error)) say("titles starting with \"Har\": " + std::to_string(har));

  auto nearby = PalvoraService::initWithName("Book");
  // The centre is the position given to the first book in main(), so that book is at distance
  // zero. By their coordinates, Harvest Moon is about 3.0 km away, Harbour Lights 3.3 km and
  // O'Brien's Garden 5.1 km.
  auto found = nearby->circleSearchWithStartLocation(
      PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530), 10.0, std::string("shop"),
      &error);
  if (check(found.has_value(), "circle search", error)) {
    say("books within 10 km of Istanbul's old town, nearest first:");
    for (const auto& b : *found) say("  " + shown(b->getString("title")));
  }

  step("Answer a search from the local response cache");
  auto all = PalvoraService::initWithName("Book");
  // The same query object is searched twice, so the second search asks for exactly what the first
  // one stored.
  auto fromNetwork = all->search(&error);  // the default policy stores every reply
  PalvoraClient::setCacheType(CacheTypeCacheOnly);
  auto fromCache = all->search(&error);  // no request is sent under the cache-only policy
  // The cache type is set on the class, not on one query, so it has to go back to the default
  // here. Left at cache-only, it would also govern later searches such as the owner search in
  // users().
  PalvoraClient::setCacheType(CacheTypeDefault);
  if (check(fromNetwork && fromCache, "cached search", error)) {
    say("network: " + std::to_string(fromNetwork->size()) + " books; cache only: " +
        std::to_string(fromCache->size()) + " books, with no request sent");
  }
  PalvoraClient::deleteCacheResults();
}

void users() {
  step("Register a user, sign in, and keep an object of their own");
  auto ann = PalvoraUser::init();
  ann->setEmail(std::string("ann@example.org"));
  ann->setPassword(std::string("correct horse battery"));
  ann->setNickname(std::string("ann"));
  ann->setName(std::string("Ann"));
  ann->setSurname(std::string("Example"));
  std::optional<PalvoraError> error;
  bool registered = false;
  ann->registerInBackgroundWithBlock([&](std::optional<PalvoraError> e) {
    registered = true;
    // The callback's error is its own parameter, so it is copied out for the check that follows
    // the wait.
    error = e;
  });
  drainUntil([&] { return registered; });
  // The rest of this function needs the account, so a failed registration ends it here; main()
  // still goes on to push().
  if (!check(!error, "registration", error)) return;
  say("registered " + shown(ann->email()) + " (new user: " + (ann->isNewUser() ? "yes" : "no") +
      ")");

  auto signedIn = PalvoraUser::loginWithEmail("ann@example.org", "correct horse battery", &error);
  if (!check(signedIn != nullptr, "sign-in", error)) return;
  say("signed in as " + shown(signedIn->nickname()));
  // Refusal is the expected outcome, so the result goes to say() and not to check(), which would
  // count it as a failure.
  auto wrong = PalvoraUser::loginWithEmail("ann@example.org", "wrong password", &error);
  say(std::string("a wrong password is refused: ") + (wrong ? "no" : "yes, " + error->message()));

  auto note = PalvoraContent::initWithObjectName("Note");
  note->add("text", "Ann's private reading list");
  // The owner is set before create() because it decides whose token that request carries. It is
  // also what the owner search below matches on.
  note->setOwner(*signedIn);  // the create runs under Ann's security token
  if (check(note->create(&error), "owned create", error)) {
    say("Ann's note stored at " + shown(note->path()));
  }
  auto mine = PalvoraService::initWithName("Note");
  mine->whereOwnerEqual(*signedIn);
  auto notes = mine->search(&error);
  if (check(notes.has_value(), "owner search", error)) {
    say("notes Ann owns: " + std::to_string(notes->size()));
  }

  // Asked after the refused sign-in and before the logout, then once more after it, so the output
  // shows the remembered user before and after signing out.
  auto current = PalvoraUser::getCurrentUser();
  say("current user after a restart would be: " + (current ? shown(current->email()) : "none"));
  PalvoraUser::logout();
  say(std::string("after logout: ") +
      (PalvoraUser::getCurrentUser() ? "still signed in" : "signed out"));
}

// The emulator's admin endpoints (loopback only, with the admin token the emulator hands
// over in PALVORA_ADMIN_TOKEN) stand in for what a real backend shows in its console: an
// Android device registered, and the pushes that would have gone out.
nlohmann::json emulatorAdmin(const std::string& path, const std::string& query) {
  const char* url = std::getenv("PALVORA_EMULATOR_URL");
  const char* key = std::getenv("PALVORA_API_KEY");
  const char* admin = std::getenv("PALVORA_ADMIN_TOKEN");
  // Without the emulator's three variables there is nothing to call, and the result is a JSON
  // null.
  if (!url || !key || !admin) return nullptr;
  palvora::platform::HttpRequest request;
  request.method = "POST";
  // `query` is appended as it stands, so it must be empty or start with "&" and have its values
  // already percent-encoded.
  request.url = std::string(url) + path + "?apiKey=" + key + "&adminToken=" + admin + query;
  request.contentType = "application/json";
  palvora::platform::HttpReply reply = palvora::platform::transport()->perform(request);
  if (!reply.received()) return nullptr;
  // With exceptions turned off, a malformed body gives a discarded value instead of a throw.
  // Neither that nor null is an object, so a caller's single is_object() test covers both.
  return nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
}

void push() {
  step("Register this device for pushes and send some");
  PalvoraDeviceDetail device;
  device.setToken(std::string("<740f4707 bebcf74f 9b7c25d4 8e335894>"));
  device.setDeviceGroupList(std::vector<std::string>{"beta"});
  std::optional<PalvoraError> error;
  PalvoraPushService::registerWithPalvoraDeviceDetail(device, &error);
  if (check(!error, "device registration", error)) say("iOS device registered in group beta");
  // The group list travels as JSON in percent-encoded form: %5B%22beta%22%5D is ["beta"]. Both
  // devices join beta before the group send below, which addresses that group.
  emulatorAdmin("/admin/push/registerDevice",
                "&regId=android-demo-1&deviceGroups=%5B%22beta%22%5D");
  say("an Android test device joined group beta (emulator admin)");

  bool sent = false;
  PalvoraIOSPush::initWithMessage(std::string("Hello iOS"), std::nullopt)
      ->sendNotificationInBackgroundWithBlock(
          [&](std::optional<PalvoraError> e, std::shared_ptr<PalvoraPushInfo> info) {
            // Set before the check, so a failed send also ends the wait.
            sent = true;
            if (check(info != nullptr, "iOS send", e)) {
              say("to iOS: " + std::to_string(info->successfullDeviceCount()) + " device(s), " +
                  std::to_string(info->failedDeviceCount()) + " failed");
            }
          });
  drainUntil([&] { return sent; });

  auto infos = PalvoraPushService::sendNotificationWithMessage(
      std::string("Hello beta testers"), std::vector<std::string>{"beta"}, &error);
  if (check(infos.has_value(), "send to both platforms", error)) {
    // The reply holds one entry per platform, each with its own counts of reached and failed
    // devices.
    for (const auto& [platform, info] : *infos) {
      say("to " + platform + ": " + std::to_string(info.successfullDeviceCount()) + " device(s), " +
          std::to_string(info.failedDeviceCount()) + " failed");
    }
  }
  // Read after both sends, so the emulator has had the chance to record them.
  nlohmann::json sends = emulatorAdmin("/admin/push/sends", "");
  if (sends.is_object()) {
    // The defaults let a missing key pass as an empty list or empty text, where at() would throw.
    for (const auto& s : sends.value("result", nlohmann::json::array())) {
      say("recorded by the emulator: \"" + s.value("message", std::string()) + "\" to " +
          s.value("channels", nlohmann::json::array()).dump());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* apiKey = std::getenv("PALVORA_API_KEY");
  // An empty value is treated like an unset one. Status 2 sets this case apart from the 1 returned
  // when a step fails.
  if (!apiKey || !*apiKey) {
    std::cerr << "quickstart: PALVORA_API_KEY is not set. Run it through the emulator:\n"
                 "  palvora-emulator exec -- quickstart\n";
    return 2;
  }
  std::string photoPath = argc > 1 ? argv[1] : PALVORA_EXAMPLE_PHOTO;

  step("Configure the SDK");
  // Keep this session's files (cache, preferences, credentials) out of the user's own.
  palvora::platform::setApplicationName("palvora-quickstart");
  PalvoraClient::initWithApiKey(apiKey);
  say(std::string("service: ") + UC_SERVICE_BASE_URL);

  step("Create a content object with values, a position and a photo");
  auto book = PalvoraContent::initWithObjectName("Book");
  book->add("title", "The Shore of Istanbul");
  book->add("author", "Ann Example");
  book->add("year", 1998);
  book->add("rating", 4.5);
  book->addBool("available", true);
  book->add("tags", nlohmann::json::array({"novel", "travel"}));
  book->add("shop", PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530));
  std::vector<std::uint8_t> photoBytes = readFile(photoPath);
  say("photo: " + photoPath + " (" + std::to_string(photoBytes.size()) + " bytes)");
  book->add("cover", PalvoraMedia::initWithData(photoBytes));
  std::optional<PalvoraError> error;
  // The one step whose failure ends the session, since the reading, updating, downloading and
  // deleting below work on this stored object.
  if (!check(book->create(&error), "create", error)) return 1;
  say("created at path " + shown(book->path()) + " on " + shown(book->createDate()));

  step("Read the stored values back");
  say("title:     " + shown(book->getString("title")));
  say("year:      " + std::to_string(book->getInt("year")));
  say("rating:    " + std::to_string(book->getDouble("rating")));
  say(std::string("available: ") + (book->getBool("available") ? "yes" : "no"));
  if (auto tags = book->getDictionaryArray("tags")) say("tags:      " + tags->dump());
  if (auto shop = book->getPalvoraGeoLocation("shop")) {
    say("shop at:   " + std::to_string(shop->latitude()) + ", " +
        std::to_string(shop->longitude()));
  }
  auto cover = book->getPalvoraMedia("cover");
  say("cover:     " + shown(cover->url()));

  step("Update it");
  // Rating was 4.5 at the create and edition is new, so one update covers both a changed and an
  // added field.
  book->add("rating", 4.8);
  book->add("edition", "second");
  if (check(book->update(&error), "update", error)) {
    say("updated on " + shown(book->updateDate()) + ", rating now " +
        std::to_string(book->getDouble("rating")) + ", edition " +
        shown(book->getString("edition")));
  }

  step("Fetch the photo in two sizes");
  for (auto size : {PalvoraMedia::PhotoSizeOriginal, PalvoraMedia::PhotoSizeThumbnail}) {
    auto bytes = cover->getDataWithPhotoSize(size);
    // The space after "original" pads it to the nine letters of "thumbnail", which lines up the
    // two output lines.
    std::string name = size == PalvoraMedia::PhotoSizeOriginal ? "original " : "thumbnail";
    // The download is called without an error argument, so there is none to pass on and the
    // missing bytes alone mark the failure.
    if (check(bytes.has_value(), "download of the " + name, std::nullopt)) {
      say(name + ": " + std::to_string(bytes->size()) + " bytes");
    }
  }

  step("Add more books in the background");
  // The catalogue comes before queries(), which searches for these books. The first book is
  // deleted only after that, because the searches count on it too.
  addCatalogueInBackground();
  queries();
  users();
  push();

  step("Delete the first book");
  if (check(book->deleteContent(&error), "delete", error)) say("deleted " + shown(book->path()));

  std::cout << "\n"
            << (failures == 0 ? "Session complete."
                              : "Session finished with " + std::to_string(failures) + " failures.")
            << "\n";
  // Any recorded failure, including a background wait that ran out of time, turns the exit status
  // to 1.
  return failures == 0 ? 0 : 1;
}
