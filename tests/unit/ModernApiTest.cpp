// The idiomatic API (palvora::Client, Query, Result, Future, Session, typed models) against the
// classic API on the recording transport: every operation sends exactly the requests the classic
// operation sends; the query writes the same condition text and refuses the same names; futures
// deliver on the client's executor, cancel and report progress; typed values map both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "palvora/Client.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMedia.h"
#include "palvora/PalvoraPushService.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraUser.h"
#include "palvora/Session.h"
#include "platform/AtomicFile.h"
#include "support/TestEnvironment.h"

namespace {

using nlohmann::json;
using palvora::Client;
using palvora::ClientConfig;
using palvora::field;
using palvora::Query;
using palvora::testing::RecordedRequest;

// The macro below writes the JSON conversions for both members. Reading requires each of them with
// a fitting type: a missing year or a numeric title throws inside the JSON library, and the tests
// further down expect that as an error result. A member added here must be added to the macro too.
struct Book {
  std::string title;
  int year = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, year)

json entryOf(const std::string& path, json data) {
  // Wraps the given values in the envelope of one stored object. Tests make entries the content
  // mapping rejects by erasing "createDate" or "data" from this complete form.
  return {{"content",
           {{"path", path},
            {"site", "site-1"},
            {"createDate", "2013-05-06T14:30:00Z"},
            {"updateDate", "2013-05-07T10:00:00Z"},
            {"data", std::move(data)}}},
          {"owner", {{"nodeName", "viewer-1"}}},
          {"type", {{"typeName", "palvora-lumivold:lumivold"}}}};
}

// Carries the object-name member next to Book's own, so the tests can check that it is gone from
// the values handed to callers.
const json kBookData = {
    {"palvora-lumivold:api-content-type", "Book"}, {"title", "Harbour Lights"}, {"year", 2004}};

// Answers each endpoint with a reply its operation reads as a success.
std::optional<std::string> serviceReply(const RecordedRequest& request) {
  // The first matching part of the address wins, so order matters: the token and search addresses
  // also contain "/content/" and must be tested before the general branch, which answers with a
  // single entry instead of a token or a list.
  const std::string& url = request.url;
  auto has = [&](const char* part) { return url.find(part) != std::string::npos; };
  if (has("/content/createActionToken")) return json{{"entry", {{"key", "TOK"}}}}.dump();
  if (has("/content/search") || has("/content/locationSearch")) {
    // The total is 42 although the list holds one entry, so a total taken from the length of the
    // list would be noticed.
    return json{{"entry", json::array({entryOf("/lumivoldcontents/7", kBookData)})},
                {"totalResults", 42}}
        .dump();
  }
  if (has("/content/")) return json{{"entry", entryOf("/lumivoldcontents/7", kBookData)}}.dump();
  if (has("/people/") || has("/site/")) {
    // One reply serves both kinds of address: "entry" carries a user for searches, "data" a token
    // for sign-in. The triple braces around the email make an array holding one object.
    return json{
        {"entry", json::array({{{"emails", {{{"value", "ann@x.io"}}}}, {"nickname", "ann"}}})},
        {"data", {{"st", "ann-token"}, {"email", "ann@x.io"}}}}
        .dump();
  }
  if (has("/push/")) {
    return json{{"code", 1000},
                {"result", {{"ios", {{"successfulDeviceCount", 1}}}, {"groups", json::array()}}}}
        .dump();
  }
  if (has("/photo/app/upload/entry")) {
    return json{
        {"site", "s"}, {"domain", "d"}, {"albumList", {{{"content", {{"path", "/albums/first"}}}}}}}
        .dump();
  }
  if (has("/upload/swfUpl")) return std::string(R"({"uploadKey":"UK1"})");
  if (has("/photo/app/upload/save")) {
    return std::string(
        R"({"photo":{"content":{"data":{"thumbnailUrl":"http://cdn.example/p/42"}}}})");
  }
  if (has("/cdn/")) return std::string("JPEGBYTES");
  // Whatever matched nothing above gets the sign-in data, so a new endpoint that needs another
  // shape must have its branch before this line.
  return json{{"data", {{"st", "ann-token"}, {"email", "ann@x.io"}}}}.dump();
}

// A request as compared: the random object name of a create is masked, everything else exact.
std::string shown(const RecordedRequest& r) {
  // Turns a request into one comparable line. An address ending in "&contentName=ab12&x=1" becomes
  // "&contentName=*&x=1"; the search for the end starts one past the match, since it would
  // otherwise find the parameter's own ampersand. With no later ampersand the mask runs to the end
  // of the address.
  std::string url = r.url;
  std::size_t name = url.find("&contentName=");
  if (name != std::string::npos) {
    std::size_t end = url.find('&', name + 1);
    url.replace(name, (end == std::string::npos ? url.size() : end) - name, "&contentName=*");
  }
  std::string out = r.method + " " + url;
  if (r.contentType) out += " [" + *r.contentType + "]";
  if (r.body) out += " body=" + *r.body;
  // Of an uploaded file only the field name and the size are compared, so two uploads of equal
  // length but different bytes look the same here.
  if (r.file) out += " file=" + r.file->fieldName + "/" + std::to_string(r.file->content.size());
  return out;
}

class ModernApiTest : public palvora::testing::UnitTest {
 protected:
  // The responder is in place before the client is built, so a request in any test has an answer
  // from the start. Tests that queue their own replies remove it first.
  void SetUp() override {
    UnitTest::SetUp();
    transport->setResponder(serviceReply);
    ClientConfig config;
    config.apiKey = kApiKey;
    client = std::make_unique<Client>(config);
  }

  // The requests `run` sent, as compared.
  std::vector<std::string> sent(const std::function<void()>& run) {
    // Clearing first limits the list to what this run sends. The requests are turned into text
    // before finish is called, so the result does not depend on what finish does to the transport.
    transport->clear();
    run();
    std::vector<std::string> out;
    for (const RecordedRequest& r : transport->requests()) out.push_back(shown(r));
    PalvoraClient::finish();
    return out;
  }

  std::unique_ptr<Client> client;
};

TEST_F(ModernApiTest, EveryOperationSendsWhatTheClassicOperationSends) {
  // A user signed in on both sides: the classic API names the owner, the session carries the token.
  palvora::Result<palvora::Session> session = client->signIn("ann@x.io", "pw");
  // A fatal check, because the session's value is used by the rows below, long after this line.
  ASSERT_TRUE(session.ok()) << session.error().message();
  // The classic user gets the same token by hand further down. If the two differed, the signed-in
  // rows would fail for a reason that has nothing to do with the operations.
  ASSERT_EQ(session.value().securityToken(), "ann-token");
  PalvoraUser ann;
  ann.setSecurityToken(std::string("ann-token"));
  const std::vector<std::uint8_t> photo = {0xff, 0xd8, 0xff, 0xd9};
  const PalvoraGeoLocation shop = PalvoraGeoLocation::initWithLatitude(41.015137, 28.97953);
  PalvoraDeviceDetail device;
  device.setToken(std::string("<740f4707 bebcf74f>"));
  device.setDeviceGroupList(std::vector<std::string>{"beta"});

  // The lambdas capture the locals above by reference, so those must stay alive until the loop has
  // run. The lower bound is there because two sides that both send nothing would compare as equal.
  struct Case {
    const char* what;
    std::size_t atLeast;  // requests the operation sends at the least
    std::function<void()> classic;
    std::function<void()> modern;
  };
  const Case cases[] = {
      {"create", 2,
       [&] {
         auto c = PalvoraContent::initWithObjectName("Book");
         c->add("title", "Harbour Lights");
         c->add("year", 2004);
         c->create();
       },
       [&] {
         (void)client->create("Book", Book{"Harbour Lights", 2004});
       }},
      {"create with a position and a photo", 7,
       [&] {
         // The classic object takes plain values, positions and photos through the same add. The
         // modern call splits them: the title goes in the JSON, the position and the photo in maps
         // under the same names, "shop" and "cover".
         auto c = PalvoraContent::initWithObjectName("Book");
         c->add("title", "Harbour Lights");
         c->add("shop", shop);
         c->add("cover", PalvoraMedia::initWithData(photo));
         c->create();
       },
       [&] {
         palvora::Attachments extra;
         extra.positions["shop"] = shop;
         extra.photos["cover"] = photo;
         (void)client->create("Book", json{{"title", "Harbour Lights"}}, extra);
       }},
      {"update", 2,
       [&] {
         auto c = PalvoraContent::initWithObjectName("Book");
         c->setPath(std::string("/lumivoldcontents/7"));
         c->add("title", "Second");
         c->update();
       },
       [&] {
         // Only the changed title is set and no members are carried over, so the modern update has
         // the same single value to write as the classic one.
         palvora::Stored<json> stored;
         stored.objectName = "Book";
         stored.path = "/lumivoldcontents/7";
         stored.value = {{"title", "Second"}};
         (void)client->update(stored);
       }},
      {"remove", 1,
       [&] {
         auto c = PalvoraContent::initWithObjectName("Book");
         c->setPath(std::string("/lumivoldcontents/7"));
         c->deleteContent();
       },
       [&] { (void)client->remove("/lumivoldcontents/7"); }},
      {"get", 1,
       [&] {
         auto q = PalvoraService::initWithName("Book");
         q->setPath(std::string("/lumivoldcontents/7"));
         q->get();
       },
       [&] { (void)client->get<Book>("Book", "/lumivoldcontents/7"); }},
      {"search", 1,
       [&] {
         // The conditions come in the same order on both sides, since the request text is compared
         // exactly. The values are chosen to need care in writing: a quote in a name, a
         // parenthesis in a prefix, a whole number and a fraction.
         auto q = PalvoraService::initWithName("Book");
         q->whereEqualWithKey("author", "Cy O'Brien");
         q->whereGreatherThanWithKey("year", 1990);
         q->whereLessThanOrEqualWithKey("year", 2010.5);
         q->whereStartsWithWithKey("title", "Har(");
         q->whereContainedInWithKey("genre", {"novel", "travel"});
         q->whereExistsWithKey("isbn", true);
         q->setSearchText(std::string("harbour"));
         q->setSortBy(std::string("year"));
         // The classic 1 stands for the order the modern side calls Descending.
         q->setSortOrder(1);
         q->setMax(20);
         q->setPage(2);
         q->search();
       },
       [&] {
         (void)client->search<Book>(Query("Book")
                                        .where(field("author") == "Cy O'Brien" &&
                                               field("year") > 1990 && field("year") <= 2010.5)
                                        .where(field("title").startsWith("Har(") &&
                                               field("genre").in({"novel", "travel"}) &&
                                               field("isbn").exists())
                                        .text("harbour")
                                        .orderBy("year", palvora::Order::Descending)
                                        .limit(20)
                                        .page(2));
       }},
      {"count", 1,
       [&] {
         // Covers the operators the search row leaves out: not equal, ends with, and contains all.
         auto q = PalvoraService::initWithName("Book");
         q->whereNotEqualWithKey("author", "Bo");
         q->whereEndsWithWithKey("title", ".x");
         q->whereAllContaintedInWithKey("tags", {"a"});
         q->count();
       },
       [&] {
         (void)client->count(Query("Book").where(field("author") != "Bo" &&
                                                 field("title").endsWith(".x") &&
                                                 field("tags").containsAll({"a"})));
       }},
      {"circle search", 1,
       [&] {
         PalvoraService::initWithName("Book")->circleSearchWithStartLocation(shop, 10.0,
                                                                             std::string("shop"));
       },
       [&] { (void)client->searchCircle(Query("Book"), shop, 10.0, "shop"); }},
      {"box search", 1,
       [&] {
         PalvoraService::initWithName("Book")->boxSearchWithFirstLocation(
             shop, PalvoraGeoLocation::initWithLatitude(40.0, 28.0), std::string("shop"));
       },
       [&] {
         (void)client->searchBox(Query("Book"), shop,
                                 PalvoraGeoLocation::initWithLatitude(40.0, 28.0), "shop");
       }},
      {"user search", 1,
       [&] {
         auto q = PalvoraService::initWithName("users");
         q->whereEqualWithKey("nickname", "ann");
         q->searchUser();
       },
       [&] { (void)client->searchUsers(Query("users").where(field("nickname") == "ann")); }},
      {"registration", 1,
       [&] {
         auto u = PalvoraUser::init();
         u->setEmail(std::string("bo@x.io"));
         u->setPassword(std::string("pw"));
         u->setNickname(std::string("bo"));
         u->registerWithError();
       },
       [&] {
         palvora::Account bo;
         bo.email = "bo@x.io";
         bo.password = "pw";
         bo.nickname = "bo";
         (void)client->registerUser(bo);
       }},
      {"sign-in", 1, [&] { PalvoraUser::loginWithEmail("ann@x.io", "pw"); },
       [&] { (void)client->signIn("ann@x.io", "pw"); }},
      {"activation and deactivation", 2,
       [&] {
         // Two operations share this row, so their order is part of the comparison as well as
         // their content.
         PalvoraUser::init()->activateUserWithEmail("bo@x.io");
         PalvoraUser::init()->deactivateUserWithEmail("bo@x.io");
       },
       [&] {
         (void)client->activateUser("bo@x.io");
         (void)client->deactivateUser("bo@x.io");
       }},
      {"a signed-in user's create", 2,
       [&] {
         // The classic object has to name its owner, while the session supplies its own token and
         // the caller passes only the name and the values.
         auto c = PalvoraContent::initWithObjectName("Note");
         c->add("text", "mine");
         c->setOwner(ann);
         c->create();
       },
       [&] {
         (void)session.value().create("Note", json{{"text", "mine"}});
       }},
      {"a signed-in user's search", 1,
       [&] {
         // The owner condition is written out here; the session's search gets a bare query and
         // must still send the same request.
         auto q = PalvoraService::initWithName("Note");
         q->whereOwnerEqual(ann);
         q->search();
       },
       [&] { (void)session.value().search(Query("Note")); }},
      {"device registration", 2,
       [&] {
         PalvoraPushService::registerWithPalvoraDeviceDetail(device);
         PalvoraPushService::unRegisterWithPalvoraDeviceDetail(device);
       },
       [&] {
         (void)client->registerDevice(device);
         (void)client->unregisterDevice(device);
       }},
      {"device token", 2,
       [&] {
         PalvoraPushService::registerWithToken("tok-1");
         PalvoraPushService::unRegisterWithToken("tok-1");
       },
       [&] {
         (void)client->registerDeviceToken("tok-1");
         (void)client->unregisterDeviceToken("tok-1");
       }},
      {"device groups", 1, [&] { PalvoraPushService::getPalvoraDeviceGroupsWithError(); },
       [&] { (void)client->deviceGroups(); }},
      {"push", 1,
       [&] {
         PalvoraPushService::sendNotificationWithMessage(std::string("Hello"),
                                                         std::vector<std::string>{"beta"});
       },
       [&] {
         // The platform flags keep their defaults, as the classic call names no platform either.
         palvora::PushMessage hello;
         hello.message = "Hello";
         hello.deviceGroups = {"beta"};
         (void)client->sendPush(hello);
       }},
      {"photo download", 1,
       [&] {
         auto media = PalvoraMedia::init();
         // The base address is joined to the path as adjacent literals, so it has to be a string
         // literal macro. The "/cdn/" in the path makes the responder answer with photo bytes.
         media->setUrl(std::string(PALVORA_SERVICE_BASE_URL "/cdn/photos/a/org/p.jpg"));
         media->getDataWithPhotoSize(PalvoraMedia::PhotoSizeThumbnail);
       },
       [&] {
         (void)client->photo(PALVORA_SERVICE_BASE_URL "/cdn/photos/a/org/p.jpg",
                             PalvoraMedia::PhotoSizeThumbnail);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The classic run sets the expectation and the modern one follows against the same responder.
    // Whole lists are compared, so an additional, missing or reordered request fails the row.
    std::vector<std::string> classic = sent(c.classic);
    std::vector<std::string> modern = sent(c.modern);
    EXPECT_GE(classic.size(), c.atLeast);
    EXPECT_EQ(modern, classic);
  }
}

TEST_F(ModernApiTest, OperationsMapRepliesToValuesAndErrorsToResults) {
  palvora::Result<palvora::Page<palvora::Stored<Book>>> page = client->search<Book>(Query("Book"));
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page.value().items.size(), 1u);
  // Read from the reply's total, not from the page, which holds one item.
  EXPECT_EQ(page.value().total, 42);
  const palvora::Stored<Book>& book = page.value().items[0];
  EXPECT_EQ(book.objectName, "Book");
  EXPECT_EQ(book.path, "/lumivoldcontents/7");
  EXPECT_EQ(book.created, "2013-05-06T14:30:00Z");
  EXPECT_EQ(book.updated, "2013-05-07T10:00:00Z");
  EXPECT_EQ(book.value.title, "Harbour Lights");
  EXPECT_EQ(book.value.year, 2004);

  // The untyped form holds the values without the object-name member the library writes.
  palvora::Result<palvora::Stored<json>> doc = client->get("Book", "/lumivoldcontents/7");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value().value, (json{{"title", "Harbour Lights"}, {"year", 2004}}));

  palvora::Result<std::int64_t> n = client->count(Query("Book"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 42);

  // Failures: no reply, a refusal, a reply that does not read as the type.
  palvora::platform::HttpReply refused;
  refused.status = 400;
  refused.body = {'{', '}'};
  // Without this the responder would go on answering with successes; from here on each reply is
  // queued by the test just before the call that uses it.
  transport->setResponder(nullptr);
  transport->fail();
  palvora::Result<palvora::Page<palvora::Stored<Book>>> none = client->search<Book>(Query("Book"));
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error().domain(), "IO_EXCEPTION");
  // A failed result can still be read: its value is an empty page.
  EXPECT_TRUE(none.value().items.empty());

  transport->replyWith(refused);
  palvora::Result<std::int64_t> no = client->count(Query("Book"));
  EXPECT_FALSE(no.ok());
  EXPECT_EQ(no.error().domain(), "INVALID_REQUEST");
  EXPECT_EQ(no.error().httpStatus(), 400);

  // The title is a number where Book holds a string, so the reply is valid JSON and a valid entry
  // but fails in the conversion to the type.
  transport->reply(json{{"entry", entryOf("/p/1", {{"title", 5}})}}.dump());
  palvora::Result<palvora::Stored<Book>> wrong = client->get<Book>("Book", "/p/1");
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().domain(), "JSON_GET_EXCEPTION");

  // A photo download reports why it failed: the transport's failure with its kind, or the
  // status of a reply that is not the photo.
  using palvora::platform::TransportFailure;
  // The domain is the same for the three rows, so the kind and the status are what tell the
  // failures apart.
  struct PhotoCase {
    const char* what;
    palvora::platform::HttpReply reply;
    PalvoraError::Kind kind;
    int status;
  };
  // No status is set because no reply came; the error must then report 0.
  palvora::platform::HttpReply timedOut;
  timedOut.failure = TransportFailure::Inactivity;
  palvora::platform::HttpReply missing;
  missing.status = 404;
  missing.body = {'n', 'o'};
  palvora::platform::HttpReply moved;
  // A redirect is neither a refusal nor a photo, so it has to come out as unreadable with its
  // status kept.
  moved.status = 302;
  const std::vector<PhotoCase> photoCases = {
      {"silent server", timedOut, PalvoraError::Kind::Inactivity, 0},
      {"not found", missing, PalvoraError::Kind::ServiceRefused, 404},
      {"a redirect", moved, PalvoraError::Kind::Unreadable, 302},
  };
  for (const PhotoCase& c : photoCases) {
    transport->replyWith(c.reply);
    palvora::Result<Client::Bytes> photo = client->photo("http://cdn.example/p/9");
    ASSERT_FALSE(photo.ok()) << c.what;
    EXPECT_EQ(photo.error().domain(), "IO_EXCEPTION") << c.what;
    EXPECT_EQ(photo.error().kind(), c.kind) << c.what << ": " << photo.error().detail();
    EXPECT_EQ(photo.error().httpStatus(), c.status) << c.what;
  }
  EXPECT_EQ(client->photo("").error().domain(), "INVALID_URL");

  // A push to no platform is a failure, and nothing is sent.
  transport->clear();
  palvora::PushMessage nowhere;
  nowhere.ios = nowhere.android = false;
  EXPECT_EQ(client->sendPush(nowhere).error().domain(), "REQUIRED_FIELD");
  EXPECT_EQ(transport->count(), 0u);

  // An empty session belongs to no client: it fails and sends nothing.
  palvora::Session empty;
  EXPECT_EQ(empty.search(Query("Book")).error().domain(), "INVALID_REQUEST");
  EXPECT_FALSE(empty.signedIn());
  EXPECT_EQ(empty.signOut().error().domain(), "INVALID_REQUEST");
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(ModernApiTest, ASignedOutSessionFailsEveryOperationAndSendsNothing) {
  palvora::Result<palvora::Session> signedIn = client->signIn("ann@x.io", "pw");
  ASSERT_TRUE(signedIn.ok()) << signedIn.error().message();
  const palvora::Session ann = signedIn.value();
  // Copied before the sign-out, and the operations below all run on this copy, to show that
  // signing out through one session reaches the others made from it.
  const palvora::Session copy = ann;
  ASSERT_TRUE(ann.signedIn());
  // Checked before the sign-out; otherwise the absence tested below could mean the token had not
  // been stored at all.
  EXPECT_EQ(palvora::platform::credentials()->read("currentUserToken"), "ann-token");
  ASSERT_TRUE(ann.signOut().ok());
  // The session was the client's stored signed-in user: its token and record went with it.
  EXPECT_FALSE(palvora::platform::credentials()->read("currentUserToken"));
  EXPECT_EQ(PalvoraUser::getCurrentUser(), nullptr);
  EXPECT_FALSE(ann.signedIn());
  EXPECT_FALSE(copy.signedIn());

  // The arguments from here on are filled in completely, so that a failure has to come from the
  // sign-out and not from a missing field.
  palvora::Stored<Book> stored;
  stored.objectName = "Book";
  stored.path = "/lumivoldcontents/7";
  palvora::Account account;
  account.email = "bo@x.io";
  account.password = "pw";
  account.nickname = "bo";
  PalvoraDeviceDetail device;
  device.setToken(std::string("<740f4707 bebcf74f>"));
  palvora::PushMessage push;
  push.message = "hello";
  palvora::Attachments photo;
  photo.photos["cover"] = {0xFF, 0xD8, 0xFF, 0xD9};
  const PalvoraGeoLocation here = PalvoraGeoLocation::initWithLatitude(41.0, 29.0);
  using Outcome = std::optional<PalvoraError>;
  // The operations return results of different types. Reducing each to its optional error gives
  // them one signature, so a single loop can check them. The asynchronous forms are waited for
  // with get before their error is read.
  const std::vector<std::pair<std::string, std::function<Outcome()>>> operations = {
      {"create",
       [&] {
         return copy.create("Book", Book{"T", 1}, photo).optionalError();
       }},
      {"update", [&] { return copy.update(stored).optionalError(); }},
      {"remove", [&] { return copy.remove(stored.path).optionalError(); }},
      {"get", [&] { return copy.get("Book", stored.path).optionalError(); }},
      {"search", [&] { return copy.search(Query("Book")).optionalError(); }},
      {"count", [&] { return copy.count(Query("Book")).optionalError(); }},
      {"searchCircle",
       [&] { return copy.searchCircle(Query("Book"), here, 5.0, "shop").optionalError(); }},
      {"searchBox",
       [&] { return copy.searchBox(Query("Book"), here, here, "shop").optionalError(); }},
      {"registerUser", [&] { return copy.registerUser(account).optionalError(); }},
      {"signIn", [&] { return copy.signIn("bo@x.io", "pw").optionalError(); }},
      {"activateUser", [&] { return copy.activateUser("bo@x.io").optionalError(); }},
      {"searchUsers", [&] { return copy.searchUsers(Query("users")).optionalError(); }},
      {"updateAccount", [&] { return copy.updateAccount(account).optionalError(); }},
      {"registerDevice", [&] { return copy.registerDevice(device).optionalError(); }},
      {"deviceGroups", [&] { return copy.deviceGroups().optionalError(); }},
      {"sendPush", [&] { return copy.sendPush(push).optionalError(); }},
      {"countAsync", [&] { return copy.countAsync(Query("Book")).get().optionalError(); }},
      {"createAsync",
       [&] {
         return copy.createAsync("Book", Book{"T", 1}, photo).get().optionalError();
       }},
  };
  // Drops the requests of the sign-in and sign-out, so the count of 0 after the loop speaks for
  // the operations alone.
  transport->clear();
  for (const auto& [name, run] : operations) {
    Outcome error = run();
    ASSERT_TRUE(error) << name << " succeeded after the sign-out";
    EXPECT_EQ(error->domain(), "INVALID_REQUEST") << name;
    // The domain is shared with other refusals, such as that of an empty session, so the detail is
    // what proves the cause.
    EXPECT_NE(error->detail().find("signed out"), std::string::npos)
        << name << ": " << error->detail();
    EXPECT_FALSE(error->retryable()) << name;
  }
  EXPECT_EQ(transport->count(), 0u);

  // A photo download carries no token, so it goes on.
  palvora::Result<Client::Bytes> photoBytes = copy.photo("http://cdn.example/p/42");
  ASSERT_TRUE(photoBytes.ok()) << photoBytes.error().detail();
  ASSERT_EQ(transport->count(), 1u);
  EXPECT_EQ(transport->requests()[0].url, "http://cdn.example/p/42");

  // Signing out again does nothing; the client itself still sends with its key.
  EXPECT_TRUE(copy.signOut().ok());
  EXPECT_TRUE(ann.client().count(Query("Book")).ok());
  ASSERT_EQ(transport->count(), 2u);
  // The photo download was request 0, so the count is request 1, and it must carry the client's
  // key where the session's token would have been.
  EXPECT_NE(transport->requests()[1].url.find("st=" + std::string(kApiKey)), std::string::npos);
}

// A cache directory whose every removal fails, recording what it was asked to remove.
class StuckCacheDirectory : public palvora::platform::CacheDirectory {
 public:
  std::optional<std::vector<std::string>> list() override {
    // "notes.txt" lies between two cache entries so that a clearing which removes everything, or
    // stops at the first foreign name, is caught.
    return std::vector<std::string>{"Cache_Path_a.txt", "notes.txt", "Cache_Path_b.txt"};
  }
  std::optional<palvora::platform::Bytes> read(const std::string&) override { return std::nullopt; }
  bool write(const std::string&, const palvora::platform::Bytes&) override { return false; }
  bool remove(const std::string& name) override {
    // The name is recorded before the failure is returned, so a test can see that a failed removal
    // did not stop the ones after it.
    removals.push_back(name);
    return false;
  }
  std::vector<std::string> removals;
};

// A search maps its entries straight into stored objects, from the network (while the reply
// is read), from the cache's file and from its memory: every time the objects the classic
// search gives, the entries the content mapping rejects left out (whatever came before them),
// each value without the object-name member, and each page its own.
TEST_F(ModernApiTest, SearchGivesTheClassicObjectsFromTheNetworkAndTheCache) {
  // Of the five entries, "/p/2" has no creation date and "/p/4" no data. Both are rejected, which
  // leaves "/p/1", "/p/3" and "/p/5": three items. A rejected entry precedes a good one each time,
  // so leftovers from it would show in the next item.
  json noData = entryOf("/p/4", kBookData);
  noData["content"].erase("data");
  json noCreated = entryOf("/p/2", kBookData);
  noCreated["content"].erase("createDate");
  const json entries = json::array({entryOf("/p/1", kBookData), noCreated,
                                    entryOf("/p/3", {{"palvora-lumivold:api-content-type", "Note"},
                                                     {"tags", json::array({"a"})}}),
                                    noData, entryOf("/p/5", kBookData)});
  transport->setResponder([&](const RecordedRequest&) -> std::optional<std::string> {
    return json{{"entry", entries}, {"totalResults", 5}}.dump();
  });
  // (Another kind, so its request is another cache entry.)
  auto classic = PalvoraService::initWithName("Other");
  const PalvoraService::ContentList expected = *classic->search();
  // Fixes the number the classic search gives, since a shared mistake in both searches would
  // otherwise pass the comparison below.
  ASSERT_EQ(expected.size(), 3u);

  ClientConfig config;
  config.apiKey = kApiKey;
  // With this policy the first pass has to use the network and the later ones can be answered from
  // the cache, which the request count at the end confirms.
  config.cachePolicy = CacheTypeCacheElseNetwork;
  Client own(config);
  for (const char* from : {"network", "cache file", "cache memory", "cache memory again"}) {
    SCOPED_TRACE(from);
    palvora::Result<palvora::Page<palvora::Stored<json>>> page = own.search(Query("Book"));
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page.value().total, 5);
    ASSERT_EQ(page.value().items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const palvora::Stored<json>& item = page.value().items[i];
      // A copy, because the object-name member is erased from it. The classic object keeps that
      // member among its values; the modern item has it only as the object name.
      json values = expected[i]->data();
      values.erase("palvora-lumivold:api-content-type");
      EXPECT_EQ(item.objectName, expected[i]->objectName().value_or("")) << i;
      EXPECT_EQ(item.path, expected[i]->path().value_or("")) << i;
      EXPECT_EQ(item.created, expected[i]->createDate().value_or("")) << i;
      EXPECT_EQ(item.updated, expected[i]->updateDate().value_or("")) << i;
      EXPECT_EQ(item.value, values) << i;
    }
    // Index 1 is "/p/3", the entry with a list. If a page shared its values with the cached copy,
    // the added "changed" would turn up in the next pass and break the comparison there.
    page.value().items[1].value["tags"].push_back("changed");  // no later page sees it
    // Waits for the pending cache write; without it the second pass could start before there is a
    // file to read.
    palvora::platform::detail::drainCacheWrites();
  }
  // One request for the classic search and one for the first pass; the three passes after it add
  // none.
  EXPECT_EQ(transport->count(), 2u) << "the classic search and the first";
}

TEST_F(ModernApiTest, ClearingTheCacheReportsTheRepliesThatStayed) {
  // The client gets a shared pointer, and the test keeps its own to read the recorded removals
  // afterwards.
  auto stuck = std::make_shared<StuckCacheDirectory>();
  ClientConfig config;
  config.apiKey = kApiKey;
  config.cacheDirectory = stuck;
  Client own(config);
  palvora::Result<void> cleared = own.clearCache();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().domain(), "IO_EXCEPTION");
  // The listing has three names, two of them cache entries, and both removals fail, hence 2 in the
  // text.
  EXPECT_NE(cleared.error().detail().find("2 cached replies could not be removed"),
            std::string::npos)
      << cleared.error().detail();
  // Only the cache's own entries are touched.
  EXPECT_EQ(stuck->removals, (std::vector<std::string>{"Cache_Path_a.txt", "Cache_Path_b.txt"}));
  EXPECT_EQ(palvora::Session().clearCache().error().domain(), "INVALID_REQUEST");
}

TEST_F(ModernApiTest, QueryWritesTheConditionTextOfTheClassicQuery) {
  // Each classic function is applied to a fresh service, and the modern query is turned into a
  // service as well, so the two can be compared through the same accessors.
  struct Case {
    const char* what;
    Query modern;
    std::function<void(PalvoraService&)> classic;
  };
  // JSON has no way to write this value, which makes it the sample for a refused value as opposed
  // to a refused name.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"named comparisons",
       Query("Book").where(field("a").equals(1) && field("b").notEquals("x") &&
                           field("c").greaterThan(2) && field("c").lessThan(9) &&
                           field("d").atLeast(1.5) && field("d").atMost(true)),
       [](PalvoraService& q) {
         // The values mix whole numbers, text, a fraction and a boolean, so the writing of each
         // type is compared too.
         q.whereEqualWithKey("a", 1);
         q.whereNotEqualWithKey("b", "x");
         q.whereGreatherThanWithKey("c", 2);
         q.whereLessThanWithKey("c", 9);
         q.whereGreatherThanOrEqualWithKey("d", 1.5);
         q.whereLessThanOrEqualWithKey("d", true);
       }},
      {"patterns and lists",
       Query("Book").where(field("t").matches("/^a.*/i") && field("t").missing() &&
                           field("g").in({}) && field("h").containsAll({"x\"y", "z\\"})),
       [](PalvoraService& q) {
         // Includes an empty list, and list items with a quote and a backslash, both of which need
         // escaping in the text.
         q.whereMatchesWithKey("t", "/^a.*/i");
         q.whereExistsWithKey("t", false);
         q.whereContainedInWithKey("g", {});
         q.whereAllContaintedInWithKey("h", {"x\"y", "z\\"});
       }},
      {"a name that cannot be written",
       Query("Book").where(field("ti'tle") == "x" && field("ok") == 1),
       [](PalvoraService& q) {
         // A writable condition follows the refused one, so both sides must also agree on what is
         // left in the text after a refusal.
         q.whereEqualWithKey("ti'tle", "x");
         q.whereEqualWithKey("ok", 1);
       }},
      {"a value that cannot be written", Query("Book").where(field("year") > nan),
       [nan](PalvoraService& q) { q.whereGreatherThanWithKey("year", nan); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<PalvoraService> expected = PalvoraService::initWithName("Book");
    c.classic(*expected);
    std::shared_ptr<PalvoraService> built = c.modern.toService();
    EXPECT_EQ(built->getCustomCondition(), expected->getCustomCondition());
    EXPECT_EQ(built->getUserCustomCondition(), expected->getUserCustomCondition());
    // Comparing the text alone is not enough: the refusal is what makes a later run fail, so it
    // must be the same error on both sides.
    EXPECT_EQ(built->refusal(), expected->refusal());
  }

  // A refused condition fails every run before anything is sent.
  transport->clear();
  palvora::Result<palvora::Page<palvora::Stored<json>>> refused =
      client->search(Query("Book").where(field("a\nb") == 1));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain(), "JSON_PUT_EXCEPTION");
  EXPECT_EQ(transport->count(), 0u);

  // Paging and its edges: negative pages read as 0, sizes below 1 as 10.
  Query paged = Query("Book").page(-3).limit(0);
  EXPECT_EQ(paged.pageNumber(), 0);
  EXPECT_EQ(paged.pageSize(), 10);
  EXPECT_EQ(paged.toService()->page(), 0);
  EXPECT_EQ(Query("Book").page(3).toService()->page(), 3);
}

TEST(ModernResult, AFailureHoldsTheEmptyValueAndASuccessNoError) {
  palvora::Result<std::vector<int>> failed = PalvoraError::createIOError();
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_TRUE(failed.value().empty());
  // The fallback 7 is used only by the failed result; the good one below ignores it and gives its
  // own 1 and 2.
  EXPECT_EQ(failed.valueOr({7}), std::vector<int>{7});
  EXPECT_EQ(failed.optionalError(), PalvoraError::createIOError());

  palvora::Result<std::vector<int>> good = std::vector<int>{1, 2};
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.optionalError(), std::nullopt);
  EXPECT_EQ(good.valueOr({7}), (std::vector<int>{1, 2}));
  // Moving out of the result comes last because its value is not to be read again afterwards.
  EXPECT_EQ(std::move(good).value(), (std::vector<int>{1, 2}));
  // A temporary result's value outlives it in a range-for (AddressSanitizer would see a
  // reference into the gone result).
  int sum = 0;
  // The temporary result may be gone before the loop body runs, so value on a temporary has to
  // hand out the vector itself, not a reference into the result.
  for (int v : palvora::Result<std::vector<int>>(std::vector<int>{3, 4}).value()) sum += v;
  EXPECT_EQ(sum, 7);

  EXPECT_TRUE(palvora::Result<void>().ok());
  EXPECT_FALSE(palvora::Result<void>::fromOptional(PalvoraError::createIOError()).ok());
}

TEST(ModernModels, TypedValuesMapBothWaysAndFailuresAreErrors) {
  palvora::Result<json> data = palvora::support::toData(Book{"T", 1999});
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), (json{{"title", "T"}, {"year", 1999}}));
  // A value that is not written as a JSON object cannot be a content object.
  EXPECT_EQ(palvora::support::toData(42).error().domain(), "JSON_PUT_EXCEPTION");

  // Filled by position: object name, path, creation date, update date, value, members. Reordering
  // the fields of the type would silently swap the texts here.
  palvora::Stored<json> stored{"Book", "/p", "c", "u", {{"title", "T"}, {"year", 1999}}, {}};
  palvora::Result<palvora::Stored<Book>> book = palvora::support::fromData<Book>(std::move(stored));
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book.value().value.title, "T");
  EXPECT_EQ(book.value().path, "/p");
  // An update writes T's members over those the object was read with, keeping the others (a
  // position, a photo's address).
  palvora::Stored<Book> changed = book.value();
  // Book knows nothing of this member. The update must give the title unchanged, the year as 2000
  // and this position as it stands, which is how an update avoids losing data the type does not
  // describe.
  changed.members["shop_palvora_mobile_loc"] = "41.0,29.0";
  changed.value.year = 2000;
  EXPECT_EQ(palvora::support::toUpdateData(changed).value(),
            (json{{"title", "T"}, {"year", 2000}, {"shop_palvora_mobile_loc", "41.0,29.0"}}));
  // The year is missing, so the conversion throws in the JSON library and must come back as an
  // error, not as a Book with year 0.
  palvora::Stored<json> missing{"Book", "/p", "c", "u", {{"title", "T"}}, {}};
  EXPECT_EQ(palvora::support::fromData<Book>(std::move(missing)).error().domain(),
            "JSON_GET_EXCEPTION");
}

// An executor that keeps its tasks until the test runs them.
struct HeldExecutor {
  // The queue is shared so that executors handed out earlier refer to the same tasks as this
  // object and keep them alive after it is gone.
  std::shared_ptr<std::deque<std::function<void()>>> tasks =
      std::make_shared<std::deque<std::function<void()>>>();
  palvora::Executor executor() {
    auto held = tasks;
    return [held](std::function<void()> task) { held->push_back(std::move(task)); };
  }
  // Each task is taken off the queue before it runs, so a task may post further ones; those run in
  // the same call and are counted. The returned number lets a test check how many deliveries were
  // posted.
  std::size_t runAll() {
    std::size_t n = 0;
    while (!tasks->empty()) {
      auto task = std::move(tasks->front());
      tasks->pop_front();
      task();
      ++n;
    }
    return n;
  }
};

TEST(ModernFuture, ThenDeliversOnTheExecutorAndTheOutcomeIsTakenOnce) {
  HeldExecutor held;
  auto state = std::make_shared<palvora::support::FutureState<int>>(held.executor());
  palvora::Future<int> future(state);
  std::optional<palvora::Result<int>> seen;
  // Registered before the outcome exists, so completing the state has to find the callback and
  // post it. The second half of the test takes the opposite order.
  future.then([&](palvora::Result<int> r) { seen.emplace(std::move(r)); });
  EXPECT_FALSE(future.ready());
  state->complete(7);
  EXPECT_FALSE(seen);  // not on the completing thread
  EXPECT_EQ(held.runAll(), 1u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value(), 7);
  // Taken by then: get answers at once with the error of a second taking.
  EXPECT_EQ(future.get().error().domain(), "INVALID_REQUEST");
  // The outcome has already been delivered, so there is nothing left to cancel and the call must
  // say so.
  EXPECT_FALSE(future.cancel());

  // then after the outcome arrived: posted at once.
  auto later = std::make_shared<palvora::support::FutureState<int>>(held.executor());
  later->complete(8);
  palvora::Future<int> done(later);
  int got = 0;
  done.then([&](palvora::Result<int> r) { got = r.value(); });
  EXPECT_EQ(held.runAll(), 1u);
  EXPECT_EQ(got, 8);
}

TEST(ModernFuture, CancelWinsOverALateOutcomeAndStopsProgress) {
  HeldExecutor held;
  auto state = std::make_shared<palvora::support::FutureState<int>>(held.executor());
  palvora::Future<int> future(state);
  // The operation's side of the same state: progress goes in through it, and the cancellation made
  // on the future becomes visible there.
  palvora::support::CallControl control = state->control();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  future.onProgress([&](std::uint64_t s, std::uint64_t t) { reports.emplace_back(s, t); });
  // Reports the executor has not run merge into the latest.
  control.uploadProgress(10, 100);
  control.uploadProgress(50, 100);
  // Two reports were made but one task is run, and it shows 50 of 100; the 10 was replaced while
  // it waited.
  EXPECT_EQ(held.runAll(), 1u);
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 100}}));

  // This report is still waiting in the executor when the cancellation comes, so its task must
  // find the cancellation and show nothing.
  control.uploadProgress(70, 100);
  EXPECT_TRUE(future.cancel());
  EXPECT_TRUE(control.cancellation->cancelled());
  state->complete(9);  // the operation's late outcome is dropped
  held.runAll();
  EXPECT_EQ(reports.size(), 1u);  // nothing shown after the cancellation
  palvora::Result<int> outcome = future.get();
  EXPECT_FALSE(outcome.ok());
  // The outcome is the cancellation's error and not the 9 that arrived after it.
  EXPECT_TRUE(PalvoraRequestHandle::isCancellation(outcome.optionalError()));
  EXPECT_FALSE(future.cancel());
}

TEST_F(ModernApiTest, AsyncFormsRunTheOperationAndDeliverOnTheClientsExecutor) {
  HeldExecutor held;
  ClientConfig config;
  config.apiKey = kApiKey;
  config.executor = held.executor();
  Client own(config);
  palvora::Future<palvora::Page<palvora::Stored<Book>>> pending =
      own.searchAsync<Book>(Query("Book"));
  // The held executor has run nothing up to here, so get must obtain the outcome without it; if it
  // depended on the executor, this line would wait forever.
  palvora::Result<palvora::Page<palvora::Stored<Book>>> page = pending.get();
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page.value().items.at(0).value.title, "Harbour Lights");

  palvora::Future<std::int64_t> counted = own.countAsync(Query("Book"));
  std::optional<std::int64_t> n;
  counted.then([&](palvora::Result<std::int64_t> r) { n = r.value(); });
  // Nothing but this loop runs the held tasks, so it has to keep asking until the callback has
  // been posted and run. It gives up after 2000 rounds of 5 ms, about 10 seconds, and the
  // comparison then fails on the empty optional.
  for (int i = 0; i < 2000 && !n; ++i) {
    held.runAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(n, 42);
}

}  // namespace
