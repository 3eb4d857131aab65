// A first session with the Palvora SDK, the way an application uses it.
//
// Run it through the emulator, which starts a local service, hands over its API key in
// PALVORA_API_KEY, and stops when the session ends:
//
//   palvora-emulator exec -- quickstart [path/to/photo.jpg]
#include <palvora/palvora.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

int failures = 0;

void step(const std::string& text) { std::cout << "\n== " << text << "\n"; }

void say(const std::string& text) { std::cout << "   " << text << "\n"; }

// Reports a failed operation with the library's error and remembers it for the exit status.
bool check(bool ok, const std::string& what, const std::optional<PalvoraError>& error) {
  if (ok) return true;
  ++failures;
  std::cout << "   FAILED: " << what;
  if (error) std::cout << " (" << error->domain() << ": " << error->message() << ")";
  std::cout << "\n";
  return false;
}

std::string shown(const std::optional<std::string>& text) { return text ? *text : "(none)"; }

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const char* apiKey = std::getenv("PALVORA_API_KEY");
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
    std::string name = size == PalvoraMedia::PhotoSizeOriginal ? "original " : "thumbnail";
    if (check(bytes.has_value(), "download of the " + name, std::nullopt)) {
      say(name + ": " + std::to_string(bytes->size()) + " bytes");
    }
  }

  step("Delete it");
  if (check(book->deleteContent(&error), "delete", error)) say("deleted " + shown(book->path()));

  std::cout << "\n"
            << (failures == 0 ? "Session complete."
                              : "Session finished with " + std::to_string(failures) + " failures.")
            << "\n";
  return failures == 0 ? 0 : 1;
}
