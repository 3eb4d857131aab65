// Content objects against the emulator: create with every kind of value, a position and a
// photo; read back; update; delete; the user token; failures over a real socket.
#include <chrono>
#include <string>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/Emulator.h"
#include "support/System.h"
#include "support/TinyJpeg.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'".
bool isServiceDate(const std::optional<std::string>& text) {
  // In the shape a '0' stands for any digit and every other character must match itself, so
  // "2013-05-06T14:30:00.000Z" passes and "2013-05-06 14:30:00 +0000" does not. Only digits are
  // checked, not ranges: a month of 99 would pass.
  const std::string shape = "0000-00-00T00:00:00.000Z";
  // Equal lengths keep the index below inside the text.
  if (!text || text->size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '0' ? ((*text)[i] >= '0' && (*text)[i] <= '9') : (*text)[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The client's current token is shared by everything in the process, so the helpers that change it
// affect the calls that follow. readBack puts back the token it found; switchTo leaves its token
// current.
class ContentEndToEndTest : public IntegrationTest {
 protected:
  // A fresh object filled from the service's stored entry at `path` (read with the API key),
  // or nullptr when the service has none.
  std::shared_ptr<PalvoraContent> readBack(const std::string& path) {
    // Remembered because finish() makes the API key current for the read. Another token is put
    // back afterwards through switchTo, which also writes it to the credentials store again.
    const std::optional<std::string> current = PalvoraClient::currentSecurityToken();
    PalvoraClient::finish();
    auto body = PalvoraClient::sharedInstance()->sendHttpGETWithUrlString(
        std::string(UC_GET_CONTENT_URL) + MC_PATH + "=" + path);
    if (current && *current != kApiKey) switchTo(*current);
    // Parsing does not throw here: no body gives a null value and broken JSON a discarded one.
    // Neither is an object, so a failed request also ends in nullptr.
    Json reply = body ? Json::parse(body->begin(), body->end(), nullptr, false) : Json();
    if (!reply.is_object() || !reply.contains(MC_ENTRYY)) return nullptr;
    // The name is a placeholder that the entry must replace, so a later check for "Book" shows
    // that the name came from the service.
    auto content = PalvoraContent::initWithObjectName("unknown");
    std::optional<PalvoraError> error;
    content->setContent(reply[MC_ENTRYY], &error);
    EXPECT_EQ(error, std::nullopt);
    return content;
  }

  // Saves a user token the way sign-in does; the next owner switch makes it current.
  void signIn(const std::string& token) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(platform::credentials()->put("currentUserToken", token));
  }
  void switchTo(const std::string& token) {
    // The token has to be stored first, because the switch takes the stored one.
    signIn(token);
    PalvoraClient::setLoggedUserSecurityToken();
  }
};

TEST_F(ContentEndToEndTest, CreateReadUpdateAndDeleteWithEveryKindOfValue) {
  const PalvoraMedia::Bytes& photoBytes = tinyJpeg();
  // These seconds are 2013-05-06 14:30:00 UTC, the text expected below. A whole second leaves no
  // fraction for that form to lose.
  const auto published = std::chrono::system_clock::time_point(std::chrono::seconds(1367850600));
  auto book = PalvoraContent::initWithObjectName("Book");
  book->add("title", "Çalıkuşu / 1");
  book->add("pages", 412);
  // 12.75, like the 4.5 below, has an exact binary form, so the values can be compared with plain
  // equality after the trip through JSON.
  book->add("price", 12.75);
  book->addBool("inPrint", true);
  book->add("published", published);
  book->add("tags", Json::array({"novel", 1922}));
  book->add("meta", Json{{"lang", "tr"}, {"rating", 4.5}});
  book->add("where", PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530));
  book->add("cover", PalvoraMedia::initWithData(photoBytes));

  std::optional<PalvoraError> error;
  ASSERT_TRUE(book->create(&error)) << (error ? error->message() : "");
  EXPECT_EQ(error, std::nullopt);
  ASSERT_TRUE(book->path());
  EXPECT_EQ(book->path()->rfind("/lumivoldcontents/", 0), 0u) << *book->path();
  // mediaData holds the photos still to be sent, so empty means that the cover was uploaded as
  // part of the create.
  EXPECT_TRUE(book->mediaData().empty());
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);

  auto stored = readBack(*book->path());
  ASSERT_TRUE(stored);
  // The same checks run on the object that was created and on one built only from the service's
  // entry, so create must also bring the local object up to date, with its date and photo url.
  for (const auto& object : {book, stored}) {
    EXPECT_EQ(object->objectName(), "Book");
    EXPECT_EQ(object->getString("title"), "Çalıkuşu / 1");
    EXPECT_EQ(object->getInt("pages"), 412);
    EXPECT_EQ(object->getDouble("price"), 12.75);
    EXPECT_TRUE(object->getBool("inPrint"));
    EXPECT_EQ(object->getString("published"), "2013-05-06 14:30:00 +0000");
    EXPECT_EQ(object->getDictionaryArray("tags"), Json::array({"novel", 1922}));
    EXPECT_EQ(object->getDictionary("meta"), (Json{{"lang", "tr"}, {"rating", 4.5}}));
    EXPECT_EQ(object->getPalvoraGeoLocation("where"),
              PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530));
    EXPECT_TRUE(isServiceDate(object->createDate())) << object->createDate().value_or("(null)");
    auto cover = object->getPalvoraMedia("cover");
    ASSERT_TRUE(cover->url());
    EXPECT_EQ(cover->getData(), photoBytes);
    EXPECT_EQ(cover->getDataWithPhotoSize(PalvoraMedia::PhotoSizeThumbnail), photoBytes);
  }

  book->add("title", "Yaprak Dökümü");
  ASSERT_TRUE(book->update(&error));
  EXPECT_EQ(error, std::nullopt);
  stored = readBack(*book->path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getString("title"), "Yaprak Dökümü");
  EXPECT_EQ(stored->getInt("pages"), 412);
  EXPECT_EQ(stored->createDate(), book->createDate());
  // Both dates have the same fixed-width form, so comparing them as text compares them in time.
  // Equality is allowed because the update can fall in the same millisecond as the create.
  EXPECT_GE(*stored->updateDate(), *stored->createDate());

  ASSERT_TRUE(book->deleteContent(&error));
  EXPECT_EQ(error, std::nullopt);
  // The local object keeps its path after the delete, which makes this look-up possible.
  EXPECT_EQ(readBack(*book->path()), nullptr);
}

TEST_F(ContentEndToEndTest, TheOwnersTokenCarriesItsObjectsAndOthersAreRefused) {
  const std::string alice = userToken("alice");
  signIn(alice);
  auto note = PalvoraContent::initWithObjectName("Note");
  // The user is empty: the service takes the owner from the signed-in token, which is why "alice"
  // is expected below. The setting serves one operation, so the next update runs under the API key
  // until setOwner is called again.
  note->setOwner(PalvoraUser());
  note->add("text", "mine");
  note->add("pic", PalvoraMedia::initWithData(tinyJpeg()));
  ASSERT_TRUE(note->create());
  EXPECT_EQ(note->owner()[MC_OWNER_NODE_NAME], "alice");
  EXPECT_TRUE(note->mediaData().empty());
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);
  // A copy, taken before the local change, to compare with what the service still holds after the
  // refusal.
  const Json before = note->data();

  // Under the API key the service refuses to change alice's object: a failure, not a success.
  note->add("text", "changed by the application");
  std::optional<PalvoraError> error;
  EXPECT_FALSE(note->update(&error));
  EXPECT_EQ(error, PalvoraError::createINVALID_REQUESTError());
  // A refused update leaves the local change in place, so the owner's update further down can send
  // it without adding it again.
  EXPECT_EQ(note->getString("text"), "changed by the application");
  EXPECT_EQ(readBack(*note->path())->data(), before);

  note->setOwner(PalvoraUser());
  EXPECT_TRUE(note->update(&error));
  EXPECT_EQ(readBack(*note->path())->getString("text"), "changed by the application");
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), kApiKey);
}

TEST_F(ContentEndToEndTest, APhotoTheServiceDoesNotSaveWaitsForTheNextUpdate) {
  auto album = PalvoraContent::initWithObjectName("Album");
  const PalvoraMedia::Bytes& bytes = tinyJpeg();
  album->add("shot", PalvoraMedia::initWithData(bytes));
  // The fault is used up by one upload, so the later update reaches the service without clearing
  // it.
  emulator().fault(emulatorPath(UC_SAVE_PHOTO_URL), "truncate", 1);
  // The object is stored and keeps its path; the create says the photo was not.
  std::optional<PalvoraError> error;
  EXPECT_FALSE(album->create(&error));
  EXPECT_EQ(error, PalvoraError::createIOError());
  // Stops the test here if there is no error, since the next check reads its detail.
  ASSERT_TRUE(error);
  EXPECT_NE(error->detail().find("photo under \"shot\" was not stored"), std::string::npos)
      << error->detail();
  ASSERT_TRUE(album->path());
  EXPECT_TRUE(readBack(*album->path()));
  // The unsent photo is absent from the object's values but still waits in mediaData, from where
  // the update sends it with no new add.
  EXPECT_EQ(album->get("shot"), std::nullopt);
  EXPECT_EQ(album->mediaData().size(), 1u);

  ASSERT_TRUE(album->update());
  EXPECT_TRUE(album->mediaData().empty());
  auto stored = readBack(*album->path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getPalvoraMedia("shot")->getData(), bytes);
}

TEST_F(ContentEndToEndTest, FailuresOverARealSocketReturnFalseAndStoreNothing) {
  struct Case {
    const char* name;
    const char* faultUrl;  // nullptr: no fault
    const char* mode;
    int count;
    bool closedPort;
    bool existingPath;
    PalvoraError expected;
  };
  const PalvoraError io = PalvoraError::createIOError();
  const Case cases[] = {
      {"connection refused", nullptr, "", 0, true, false, io},
      {"token request dropped", UC_CREATE_ACTION_TOKEN_URL, "drop", 2, false, false, io},
      {"create reply truncated", UC_CREATE_CONTENT_URL, "truncate", 1, false, false, io},
      {"update reply truncated", UC_UPDATE_CONTENT_URL, "truncate", 1, false, true, io},
      {"update of a path the service does not hold", nullptr, "", 0, false, false,
       PalvoraError::createINVALID_REQUESTError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().clearFaults();
    auto content = PalvoraContent::initWithObjectName("Item");
    content->add("v", 1);
    // The table has no column for this. A case is an update if its object exists already or if it
    // expects something other than an I/O error: the last row has existingPath false but expects
    // INVALID_REQUEST, so it updates the made-up path.
    const bool isUpdate = c.existingPath || c.expected.code() != io.code();
    if (c.existingPath) {
      ASSERT_TRUE(content->create());
      content->add("v", 2);
    } else if (isUpdate) {
      content->setPath("/lumivoldcontents/never-created");
    }
    // Set only after the preparing create above, so that the call under test is the one that meets
    // the failure.
    if (c.faultUrl) emulator().fault(emulatorPath(c.faultUrl), c.mode, c.count);
    if (c.closedPort) {
      // A loopback port that was free a moment ago and has no listener now.
      const int port = palvora::testing::closedLoopbackPort();
      ASSERT_GT(port, 0);
      PalvoraClient::setServiceBaseUrl("http://127.0.0.1:" + std::to_string(port));
    }
    // Empty for the create cases, so the comparison below shows that a failed create gives the
    // object no path, and that a failed update keeps the one it had.
    const std::optional<std::string> pathBefore = content->path();

    std::optional<PalvoraError> error;
    EXPECT_FALSE(isUpdate ? content->update(&error) : content->create(&error));
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(content->path(), pathBefore);
    EXPECT_EQ(content->getInt("v"), c.existingPath ? 2 : 1);
    // The base address outlives the iteration, so it must point at the emulator again before the
    // read-back and the next case.
    PalvoraClient::setServiceBaseUrl(emulator().url());
    emulator().clearFaults();
    if (c.existingPath) {
      // The object still holds its values: once the service answers again, the same update
      // goes through.
      EXPECT_TRUE(content->update());
      auto stored = readBack(*pathBefore);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->getInt("v"), 2);
    } else if (pathBefore) {
      // Reached only by the made-up path: a refused update must not create an object there.
      EXPECT_EQ(readBack(*pathBefore), nullptr);
    }
  }
}

}  // namespace
}  // namespace palvora::testing
