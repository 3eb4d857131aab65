// The background forms of every class against the emulator: what each form delivers (values,
// error, which receiver operation), on which thread and how often, for a success and for a
// failure; empty callbacks and receivers; subjects no shared pointer owns; fire-and-forget.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TrackingWorkerPool.h"
#include "palvora/palvora.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Error = std::optional<PalvoraError>;
using ContentPtr = std::shared_ptr<PalvoraContent>;
using ContentList = PalvoraService::ContentList;
using UserPtr = std::shared_ptr<PalvoraUser>;
using InfoPtr = std::shared_ptr<PalvoraPushInfo>;
using InfoMap = std::optional<PalvoraPushInfoMap>;
using Groups = std::vector<std::string>;
using Titles = std::vector<std::string>;

// Every lambda made by Sink records this value, so a row whose form takes a callback expects it in
// via, and a receiver operation that ran instead shows up as a mismatch.
constexpr const char* kBlock = "block";
// SetUp registers this account with the nickname "reader". The login row checks that nickname and
// the duplicate-address row needs the address to be taken, so rows that rename a user work on
// another account or are cancelled first.
constexpr const char* kReader = "reader@example.test";
constexpr const char* kReaderPassword = "reader-pw";
// Expected by the rows that drop the connection, and also by the pushes with an empty message and
// the unregistering of an unknown token, where no fault is armed.
const PalvoraError kIo = PalvoraError::createIOError();
// Expected for an update of a path the service does not hold and for subjects that no shared
// pointer owns. It also serves as a marker value in the row that watches the caller's error.
const PalvoraError kInvalid = PalvoraError::createINVALID_REQUESTError();

// One delivery as the callback or receiver operation received it.
struct Delivery {
  std::string via;  // kBlock, or the receiver operation that ran
  // Taken while the callback runs, so it names the thread that executed the delivery, not the one
  // that did the request.
  std::thread::id thread;
  // Empty means success.
  Error error;
  ContentPtr content;
  // Three states matter here: unset or delivered as absent, present but empty, and filled. A
  // failed search delivers an empty list, a failed circle or box search an absent one.
  std::optional<ContentList> list;
  // Stays unset unless a count form delivered, which is why the cancellation test reads it with
  // value_or(0).
  std::optional<std::int64_t> count;
  UserPtr user;
  InfoPtr pushInfo;
  InfoMap pushInfos;
};

// Collects deliveries. Only the draining thread touches it; callbacks hold it by shared
// pointer, so a late delivery can never reach a destroyed sink. The parameter lists below are
// the documented argument orders (login and push forms take the error first).
class Sink : public std::enable_shared_from_this<Sink> {
 public:
  // Its size is the delivery counter: tests note it before an operation and drainOne demands
  // exactly one more afterwards.
  std::vector<Delivery> all;

  // Appends an entry and returns a reference into the vector. The next add may reallocate and
  // invalidate it, so callers fill in their fields at once and keep nothing.
  Delivery& add(const char* via) {
    Delivery& d = all.emplace_back();
    d.via = via;
    d.thread = std::this_thread::get_id();
    return d;
  }

  // Needs a Sink that a shared_ptr already owns, as the fixture's is; on any other Sink
  // shared_from_this throws std::bad_weak_ptr. The same holds for the other makers and for
  // target().
  std::function<void(ContentPtr, Error)> onContent() {
    return [self = shared_from_this()](ContentPtr c, Error e) {
      Delivery& d = self->add(kBlock);
      d.content = std::move(c);
      d.error = std::move(e);
    };
  }
  std::function<void(Error)> onError() {
    return [self = shared_from_this()](Error e) { self->add(kBlock).error = std::move(e); };
  }
  // The count arrives as a plain number, so a failure cannot be told from an empty result by the
  // count alone: it comes as 0 together with an error.
  std::function<void(std::int64_t, Error)> onCount() {
    return [self = shared_from_this()](std::int64_t n, Error e) {
      Delivery& d = self->add(kBlock);
      d.count = n;
      d.error = std::move(e);
    };
  }
  // The parameter is a plain list, so the recorded optional is engaged even after a failure, and
  // titlesOf then gives an empty vector, not "<absent>".
  std::function<void(ContentList, Error)> onList() {
    return [self = shared_from_this()](ContentList l, Error e) {
      Delivery& d = self->add(kBlock);
      d.list = std::move(l);
      d.error = std::move(e);
    };
  }
  std::function<void(Error, InfoPtr)> onPushInfo() {
    return [self = shared_from_this()](Error e, InfoPtr info) {
      Delivery& d = self->add(kBlock);
      d.error = std::move(e);
      d.pushInfo = std::move(info);
    };
  }
  // The map is itself optional: a failed send to both platforms leaves it absent, while a
  // successful one holds an entry for each platform addressed.
  std::function<void(Error, InfoMap)> onPushInfos() {
    return [self = shared_from_this()](Error e, InfoMap infos) {
      Delivery& d = self->add(kBlock);
      d.error = std::move(e);
      d.pushInfos = std::move(infos);
    };
  }

  // Declared here and defined after Recorder, because make_shared needs the complete type.
  std::shared_ptr<PalvoraCallbackTarget> target();
};

// Receiver counterpart of the lambdas. Each override records its own name as via, so a test sees
// which operation the library really called, whatever selector string was passed to the form.
class Recorder : public PalvoraCallbackTarget {
 public:
  explicit Recorder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  void callBackCreateWithContent(ContentPtr content, Error error) override {
    Delivery& d = sink_->add("callBackCreateWithContent");
    d.content = std::move(content);
    d.error = std::move(error);
  }
  void callBackUpdateWithContent(ContentPtr content, Error error) override {
    Delivery& d = sink_->add("callBackUpdateWithContent");
    d.content = std::move(content);
    d.error = std::move(error);
  }
  void callBackDeleteWithError(Error error) override {
    sink_->add("callBackDeleteWithError").error = std::move(error);
  }
  void callBackCountWithCount(std::int64_t count, Error error) override {
    Delivery& d = sink_->add("callBackCountWithCount");
    d.count = count;
    d.error = std::move(error);
  }
  void callBackSearchWithContentArray(ContentList list, Error error) override {
    Delivery& d = sink_->add("callBackSearchWithContentArray");
    d.list = std::move(list);
    d.error = std::move(error);
  }
  void callBackGetWithContent(ContentPtr content, Error error) override {
    Delivery& d = sink_->add("callBackGetWithContent");
    d.content = std::move(content);
    d.error = std::move(error);
  }
  // Unlike the plain search operation this one takes an optional list, and it is stored as it
  // came, so an absent list stays distinguishable from an empty one.
  void callBackCircleSearchWithContentArray(std::optional<ContentList> list, Error error) override {
    Delivery& d = sink_->add("callBackCircleSearchWithContentArray");
    d.list = std::move(list);
    d.error = std::move(error);
  }
  void callBackBoxSearchWithContentArray(std::optional<ContentList> list, Error error) override {
    Delivery& d = sink_->add("callBackBoxSearchWithContentArray");
    d.list = std::move(list);
    d.error = std::move(error);
  }
  void callBackRegisterWithError(Error error) override {
    sink_->add("callBackRegisterWithError").error = std::move(error);
  }
  void callBackUpdateWithError(Error error) override {
    sink_->add("callBackUpdateWithError").error = std::move(error);
  }
  void callBackLoginWithError(Error error, UserPtr withPalvoraUser) override {
    Delivery& d = sink_->add("callBackLoginWithError");
    d.error = std::move(error);
    d.user = std::move(withPalvoraUser);
  }
  // Two overloads share this name and differ only in their second parameter. The suffix in the
  // recorded string tells them apart; with the bare name a send that reached the wrong overload
  // would pass the via check.
  void callBackSendNotificationWithError(Error error, InfoPtr pushInfo) override {
    Delivery& d = sink_->add("callBackSendNotificationWithError(pushInfo)");
    d.error = std::move(error);
    d.pushInfo = std::move(pushInfo);
  }
  void callBackSendNotificationWithError(Error error, InfoMap pushInfoList) override {
    Delivery& d = sink_->add("callBackSendNotificationWithError(pushInfoList)");
    d.error = std::move(error);
    d.pushInfos = std::move(pushInfoList);
  }
  // None of the tables expects this name, so a registration form that called this operation
  // instead of callBackRegisterWithError would fail the via check.
  void callBackRegisterWithPalvoraUser(UserPtr user, Error error) override {
    Delivery& d = sink_->add("callBackRegisterWithPalvoraUser");
    d.user = std::move(user);
    d.error = std::move(error);
  }

 private:
  // Shared ownership, so whoever still holds the receiver also keeps the sink alive for a late
  // delivery.
  std::shared_ptr<Sink> sink_;
};

// Makes a new Recorder on each call. The fixture keeps no reference to it, so after the form's
// start returns the receiver lives only as long as the library holds it.
std::shared_ptr<PalvoraCallbackTarget> Sink::target() {
  return std::make_shared<Recorder>(shared_from_this());
}

Titles titlesOf(const std::optional<ContentList>& list) {
  // A marker that no stored title equals. It keeps an absent list from comparing equal to
  // Titles{}, which is what a present but empty list gives.
  if (!list) return {"<absent>"};
  Titles titles;
  // An object without a title becomes "?", so it still takes its place and cannot silently shorten
  // the list.
  for (const auto& content : *list) titles.push_back(content->getString("title").value_or("?"));
  return titles;
}

// An empty optional for groups is passed on as such, which registers the device without naming any
// group.
PalvoraDeviceDetail device(const std::string& token, std::optional<Groups> groups) {
  PalvoraDeviceDetail d;
  d.setToken(token);
  d.setDeviceGroupList(std::move(groups));
  return d;
}

// Fixture for all tests below. GoogleTest builds a new one for each test, so the pool's submission
// counter and the sink start empty every time. Operations run on the tracking pool, post their
// delivery to PalvoraMainQueue, and the test thread drains that queue.
class BackgroundFormsTest : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // asked for here before the emulator is used.
    if (HasFatalFailure()) return;
    // Installed before any background form runs; the tests judge forms by how this pool's
    // submission counter moves.
    platform::setWorkerPool(pool);
    // Empties the queue of anything posted earlier, so that pendingCount and the first drain of a
    // test see only its own deliveries.
    PalvoraMainQueue::runPending();

    struct Book {
      const char* title;
      int year;
      double latitude, longitude;
    };
    // Several expectations hang on these rows. Years: above 1940 are 1951 and 1965, below 1960 are
    // 1937 and 1951. Places: only Hobbit lies between latitudes 50 and 56 and longitudes -6 and 2,
    // and Dune's place is the centre of the circle searches. A changed or added book must be
    // checked against all of them.
    const Book books[] = {{"Hobbit", 1937, 52.2053, 0.1218},
                          {"Foundation", 1951, 40.7128, -74.0060},
                          {"Dune", 1965, 41.0082, 28.9784}};
    for (const Book& b : books) {
      auto content = PalvoraContent::initWithObjectName("Book");
      content->add("title", b.title);
      content->add("year", b.year);
      content->add("place", PalvoraGeoLocation::initWithLatitude(b.latitude, b.longitude));
      ASSERT_TRUE(content->create()) << b.title;
      // Pushed in table order, so bookPaths[0] is Hobbit and bookPaths[2] is Dune.
      bookPaths.push_back(content->path().value_or(""));
    }
    auto reader = PalvoraUser::init();
    reader->setEmail(kReader);
    reader->setPassword(kReaderPassword);
    reader->setNickname("reader");
    // Synchronous, so the account exists before a test body starts and the pool's counter stays at
    // zero.
    ASSERT_TRUE(reader->registerWithError());
    // One device on each platform in the group "readers": sends to that group reach one each.
    std::optional<PalvoraError> error;
    // Goes through the client, while the Android device below is entered through the emulator's
    // admin interface.
    PalvoraPushService::registerWithPalvoraDeviceDetail(device("ios1", Groups{"readers"}), &error);
    ASSERT_EQ(error, std::nullopt);
    // The group list travels as JSON text inside a string field: Groups{"readers"} is sent as the
    // string ["readers"], hence the dump() instead of a nested array.
    Json reply = emulator().admin(
        "push/registerDevice",
        {{MC_PUSH_REG_ID, "android1"}, {MC_PUSH_DEVICE_GROUPS, Json(Groups{"readers"}).dump()}},
        kApiKey);
    // The default of 0 makes a reply without a code fail as well, and the dump shows what came
    // back.
    ASSERT_EQ(reply.value(MC_CODE, 0), 1000) << reply.dump();
  }

  void TearDown() override {
    // Workers first, then the queue: a task that is still running may post a delivery, and only
    // after the pool is idle does runPending catch the last of them. All this happens before the
    // fixture's members go away.
    EXPECT_TRUE(pool->awaitIdle());
    PalvoraMainQueue::runPending();
    // Takes the tracking pool out of the platform before the base class tears down the rest.
    platform::setWorkerPool(nullptr);
    IntegrationTest::TearDown();
  }

  // The next two requests to `url` lose their connection (the transport retries once).
  void dropNext(const char* url) { emulator().fault(emulatorPath(url), "drop", 2); }

  // Builds the object locally without any request; it gets its path from a successful create, or
  // from setPath in the rows that need a made-up one.
  ContentPtr note(const std::string& text) {
    auto content = PalvoraContent::initWithObjectName("Note");
    content->add("text", text);
    return content;
  }
  ContentPtr storedNote(const std::string& text) {
    ContentPtr content = note(text);
    // EXPECT, not ASSERT, because ASSERT can only be used in a function returning void. The create
    // is synchronous and does not count as a pool submission, which lets rows call this inside
    // start.
    EXPECT_TRUE(content->create());
    return content;
  }
  // The object stored at `path`, read synchronously; nullptr when the service has none.
  static ContentPtr fetch(const std::optional<std::string>& path) {
    // Without a path there is nothing to ask for, so no request is made. A create that gave its
    // subject no path therefore reads as not stored.
    if (!path) return nullptr;
    auto q = PalvoraService::initWithName("Note");
    q->setPath(*path);
    std::optional<PalvoraError> error;
    ContentPtr content = q->get(&error);
    // An error outweighs whatever get returned, so callers need only compare with nullptr.
    return error ? nullptr : content;
  }
  // Books before 1960, oldest first.
  static std::shared_ptr<PalvoraService> oldBooks() {
    auto q = PalvoraService::initWithName("Book");
    // The bound is exclusive. Of 1937, 1951 and 1965 it keeps the first two, and the ascending
    // sort then gives Hobbit before Foundation.
    q->whereLessThanWithKey("year", 1960);
    q->setSortBy(std::string("year"));
    return q;
  }
  // Sets no password; rows that log in later add one themselves. An empty email is allowed, for
  // the row that updates a user without an address.
  static UserPtr user(const std::optional<std::string>& email, const std::string& nickname) {
    auto u = PalvoraUser::init();
    u->setEmail(email);
    u->setNickname(nickname);
    return u;
  }
  static std::shared_ptr<PalvoraDeviceDetail> deviceFor(const std::string& token) {
    return PalvoraDeviceDetail::getDeviceDetailWithToken(token);
  }
  // The sends the emulator recorded with this message.
  std::vector<Json> sendsOf(const std::string& message) {
    // Matching is by the exact message text, so each case needs a message of its own; a reused one
    // would mix the sends of two cases.
    std::vector<Json> found;
    Json reply = emulator().admin("push/sends", {}, kApiKey);
    // A reply without a result counts as no sends, not as an error.
    for (const Json& send : reply.value(MC_RESULT, Json::array())) {
      if (send.value(MC_PUSH_MESSAGE, "") == message) found.push_back(send);
    }
    return found;
  }

  // Drains until one more delivery arrived, then until the worker pool is idle, so that a
  // second delivery of the same operation would be seen too.
  void drainOne(std::size_t before) {
    // Runs queued deliveries on the calling thread until the count grows, for at most 60 s. A
    // failed ASSERT leaves only this helper, so callers test HasFatalFailure before they look at
    // the newest delivery.
    ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return sink->all.size() > before; }, 60s));
    // The pool has to be idle before the second drain. In the other order a worker could post a
    // duplicate after runPending had returned and the size check would miss it.
    ASSERT_TRUE(pool->awaitIdle());
    PalvoraMainQueue::runPending();
    ASSERT_EQ(sink->all.size(), before + 1) << "one delivery per operation";
  }

  LogCapture log;  // device registrations log the service's message
  // Shared with the platform layer from SetUp to TearDown. Besides running the work it counts
  // submissions, can hold tasks back and can be waited on until idle.
  std::shared_ptr<TrackingWorkerPool> pool = std::make_shared<TrackingWorkerPool>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::vector<std::string> bookPaths;
  // Captured when the fixture is constructed, which happens on the thread that runs the test and
  // drains the queue; deliveries must carry this id.
  const std::thread::id testThread = std::this_thread::get_id();
};

// Table-driven: each row starts one background form and checks its delivery. The loop below checks
// what all forms share: nothing arrives before the drain, exactly one task is submitted, one
// delivery comes, on the test thread and by the expected route. Rows run in order against one
// emulator, so stored objects, users and devices carry over and each row uses names of its own.
TEST_F(BackgroundFormsTest, EachFormDeliversItsValuesOnceOnTheDrainingThread) {
  struct Form {
    const char* name;
    const char* via;
    // Must cause exactly one pool submission. Preparation inside it therefore uses the synchronous
    // calls, which leave the counter alone.
    std::function<void()> start;
    std::function<void(const Delivery&)> check;
  };
  // What a row's start made, for its check.
  ContentPtr subject;
  // Kept outside the row because check inspects the very object that start launched, after start's
  // own scope is gone.
  UserPtr userSubject;
  // Declared outside the rows so that the pointer handed to the service sends stays valid until
  // the work and its delivery are over.
  std::optional<PalvoraError> callerError;
  const Form forms[] = {
      // --- content ---------------------------------------------------------------------------
      {"create, callback", kBlock,
       [&] {
         subject = note("created");
         subject->createInBackgroundWithBlock(sink->onContent());
       },
       [&](const Delivery& d) {
         // Comparing shared pointers compares addresses, so an equal copy would fail.
         EXPECT_EQ(d.content, subject) << "the object itself";
         EXPECT_EQ(d.error, std::nullopt);
         // Inside a lambda a failed ASSERT leaves only the lambda; the loop then goes on with the
         // next row.
         ASSERT_TRUE(subject->path());
         ContentPtr stored = fetch(subject->path());
         ASSERT_TRUE(stored);
         EXPECT_EQ(stored->getString("text"), "created");
       }},
      {"create fails, target with another callback's name", "callBackCreateWithContent",
       [&] {
         subject = note("never stored");
         // Fails the token request of a create. One retry follows a lost connection, so two drops
         // use up both attempts and the operation ends with the I/O error; a single drop would be
         // hidden by the retry.
         dropNext(UC_CREATE_ACTION_TOKEN_URL);
         // The string names the delete operation, yet the row expects callBackCreateWithContent:
         // the selector argument does not choose what is called.
         subject->createInBackgroundWithTarget(sink->target(), "callBackDeleteWithError:");
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.content, subject);
         EXPECT_EQ(d.error, kIo);
         EXPECT_EQ(subject->path(), std::nullopt);
       }},
      {"update of a path the service does not hold, callback", kBlock,
       [&] {
         subject = note("x");
         // A hand-set path makes the update well formed on the client side, so the refusal comes
         // from the lookup of the object.
         subject->setPath("/lumivoldcontents/never-created");
         subject->updateInBackgroundWithBlock(sink->onContent());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.content, subject);
         EXPECT_EQ(d.error, kInvalid);
       }},
      {"update, target", "callBackUpdateWithContent",
       [&] {
         subject = storedNote("before");
         // The object is already stored as "before"; this changes only the local copy until the
         // update is sent.
         subject->add("text", "after");
         subject->updateInBackgroundWithTarget(sink->target(), "ignored");
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.content, subject);
         EXPECT_EQ(d.error, std::nullopt);
         // Read back through a fresh object, since the subject holds "after" locally whether or
         // not the update reached the service.
         ContentPtr stored = fetch(subject->path());
         ASSERT_TRUE(stored);
         EXPECT_EQ(stored->getString("text"), "after");
       }},
      {"delete, callback", kBlock,
       [&] {
         subject = storedNote("doomed");
         subject->deleteInBackgroundWithBlock(sink->onError());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         EXPECT_EQ(fetch(subject->path()), nullptr);
       }},
      {"delete fails, target", "callBackDeleteWithError",
       [&] {
         subject = storedNote("kept");
         // Armed after storedNote, and for the delete URL only, so the create that prepares the
         // row is not hit.
         dropNext(UC_DELETE_CONTENT_URL);
         subject->deleteInBackgroundWithTarget(sink->target(), "");
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, kIo);
         // Both drops were spent on the delete and its retry, and the object must still be there.
         EXPECT_NE(fetch(subject->path()), nullptr);
       }},
      // --- queries ---------------------------------------------------------------------------
      {"count, callback", kBlock,
       [&] {
         auto q = PalvoraService::initWithName("Book");
         // The bound leaves out 1937 and keeps 1951 and 1965, hence the count of 2.
         q->whereGreatherThanWithKey("year", 1940);
         q->countInBackgroundWithBlock(sink->onCount());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.count, 2);
         EXPECT_EQ(d.error, std::nullopt);
       }},
      {"count fails, target", "callBackCountWithCount",
       [&] {
         dropNext(UC_SEARCH_CONTENT_URL);
         PalvoraService::initWithName("Book")->countInBackgroundWithTarget(sink->target(), "");
       },
       [&](const Delivery& d) {
         // A failed count is delivered as a real 0, not left unset.
         EXPECT_EQ(d.count, 0);
         EXPECT_EQ(d.error, kIo);
       }},
      {"search, target", "callBackSearchWithContentArray",
       [&] { oldBooks()->searchInBackgroundWithTarget(sink->target(), "callBackGetWithContent:"); },
       [&](const Delivery& d) {
         // Order is part of the check: 1937 comes before 1951. The selector passed above names the
         // get operation and again has no influence.
         EXPECT_EQ(titlesOf(d.list), (Titles{"Hobbit", "Foundation"}));
         EXPECT_EQ(d.error, std::nullopt);
       }},
      {"search fails, callback: an empty list", kBlock,
       [&] {
         dropNext(UC_SEARCH_CONTENT_URL);
         oldBooks()->searchInBackgroundWithBlock(sink->onList());
       },
       [&](const Delivery& d) {
         // Titles{} matches only a list that is present and empty; an absent one would give
         // "<absent>".
         EXPECT_EQ(titlesOf(d.list), Titles{});
         EXPECT_EQ(d.error, kIo);
       }},
      {"get, callback", kBlock,
       [&] {
         auto q = PalvoraService::initWithName("Book");
         q->setPath(bookPaths[2]);
         q->getInBackgroundWithBlock(sink->onContent());
       },
       [&](const Delivery& d) {
         ASSERT_TRUE(d.content);
         EXPECT_EQ(d.content->getString("title"), "Dune");
         EXPECT_EQ(d.content->path(), bookPaths[2]);
         EXPECT_EQ(d.error, std::nullopt);
       }},
      {"get without a path, target", "callBackGetWithContent",
       [&] {
         // The query has no path set. The loop still demands one submission, so even this refusal
         // goes through the pool and comes back through the queue instead of being reported
         // inline.
         PalvoraService::initWithName("Book")->getInBackgroundWithtTarget(sink->target(), "");
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.content, nullptr);
         EXPECT_EQ(d.error,
                   PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
       }},
      {"circle, target", "callBackCircleSearchWithContentArray",
       [&] {
         // The centre is exactly Dune's stored place, so its distance is zero, while the other two
         // books lie far away. "place" names the field that holds the location.
         PalvoraService::initWithName("Book")->circleSearchInBackgroundWithTarget(
             sink->target(), "", PalvoraGeoLocation::initWithLatitude(41.0082, 28.9784), 10,
             std::string("place"));
       },
       [&](const Delivery& d) {
         EXPECT_EQ(titlesOf(d.list), Titles{"Dune"});
         EXPECT_EQ(d.error, std::nullopt);
       }},
      {"circle with a distance of 0, target: absent", "callBackCircleSearchWithContentArray",
       [&] {
         PalvoraService::initWithName("Book")->circleSearchInBackgroundWithTarget(
             sink->target(), "", PalvoraGeoLocation::initWithLatitude(41.0082, 28.9784), 0,
             std::string("place"));
       },
       [&](const Delivery& d) {
         // Absent, not empty: circle and box searches report failure this way, unlike the plain
         // search.
         EXPECT_EQ(d.list, std::nullopt);
         EXPECT_EQ(d.error, PalvoraError::createEC_DISTANCEError());
       }},
      {"box, target", "callBackBoxSearchWithContentArray",
       [&] {
         // The corners (56, 2) and (50, -6) span latitudes 50 to 56 and longitudes -6 to 2. Hobbit
         // at 52.2053, 0.1218 is inside; Foundation fails on longitude -74.0060 and Dune on
         // latitude 41.0082.
         PalvoraService::initWithName("Book")->boxSearchInBackgroundWithTarget(
             sink->target(), "", PalvoraGeoLocation::initWithLatitude(56, 2),
             PalvoraGeoLocation::initWithLatitude(50, -6), std::string("place"));
       },
       [&](const Delivery& d) {
         EXPECT_EQ(titlesOf(d.list), Titles{"Hobbit"});
         EXPECT_EQ(d.error, std::nullopt);
       }},
      {"box fails, target: absent", "callBackBoxSearchWithContentArray",
       [&] {
         // Box searches use the location search URL, so a fault on the plain search URL would not
         // touch them.
         dropNext(UC_LOCATION_SEARCH_CONTENT_URL);
         PalvoraService::initWithName("Book")->boxSearchInBackgroundWithTarget(
             sink->target(), "", PalvoraGeoLocation::initWithLatitude(56, 2),
             PalvoraGeoLocation::initWithLatitude(50, -6), std::string("place"));
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.list, std::nullopt);
         EXPECT_EQ(d.error, kIo);
       }},
      // --- users -----------------------------------------------------------------------------
      {"register, callback", kBlock,
       [&] {
         userSubject = user("new@example.test", "newbie");
         userSubject->setPassword(std::string("new-pw"));
         userSubject->registerInBackgroundWithBlock(sink->onError());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         EXPECT_TRUE(userSubject->isNewUser()) << "the reply fills the subject";
         // A synchronous login shows that the service stored the address and the password, not
         // merely that the subject was filled in.
         EXPECT_NE(PalvoraUser::loginWithEmail("new@example.test", "new-pw"), nullptr);
       }},
      {"register a taken address, target", "callBackRegisterWithError",
       [&] { user(kReader, "copycat")->registerInBackgroundWithTarget(sink->target(), ""); },
       [&](const Delivery& d) {
         // SetUp already registered the address. The subject has no password, but the error that
         // comes back is about the address.
         EXPECT_EQ(d.error, PalvoraError::createALREADY_REGISTERED_EMAILError());
       }},
      {"update, callback", kBlock,
       [&] {
         // A separate account, because renaming the reader here would break the login row, which
         // expects the nickname "reader".
         auto account = user("upd@example.test", "before");
         account->setPassword(std::string("upd-pw"));
         ASSERT_TRUE(account->registerWithError());
         // A second object with the same address and no password. Only the address links it to the
         // account, and the login in check shows that the old password survived the update.
         user("upd@example.test", "renamed")->updateInBackgroundWithBlock(sink->onError());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         UserPtr signedIn = PalvoraUser::loginWithEmail("upd@example.test", "upd-pw");
         ASSERT_TRUE(signedIn);
         EXPECT_EQ(signedIn->nickname(), "renamed");
       }},
      {"update without an address, target", "callBackUpdateWithError",
       [&] { user(std::nullopt, "nobody")->updateInBackgroundWithTarget(sink->target(), ""); },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error,
                   PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PALVORA_USER_EMAIL));
       }},
      {"login, target", "callBackLoginWithError",
       [&] {
         // Login is a static form: there is no subject, and the user exists only in what the
         // receiver gets.
         PalvoraUser::loginInBackgroundWithTarget(sink->target(), "", kReader, kReaderPassword);
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         ASSERT_TRUE(d.user);
         EXPECT_EQ(d.user->email(), kReader);
         EXPECT_EQ(d.user->nickname(), "reader");
       }},
      {"login with a wrong password, target", "callBackLoginWithError",
       [&] { PalvoraUser::loginInBackgroundWithTarget(sink->target(), "", kReader, "wrong"); },
       [&](const Delivery& d) {
         // A wrong password is reported under the same error as an unknown address, with this
         // text, so the expected value is built with the message included.
         EXPECT_EQ(d.error, PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(
                                "invalid e-mail address or password"));
         EXPECT_EQ(d.user, nullptr);
       }},
      // --- push registration -----------------------------------------------------------------
      {"register a token, callback", kBlock,
       [&] { PalvoraPushService::registerInBackgroundWithToken("<aa01 bb02>", sink->onError()); },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         // The token was given as "<aa01 bb02>"; it is looked up as "aa01bb02", so brackets and
         // spaces are stripped before the registration is sent.
         EXPECT_NE(deviceFor("aa01bb02"), nullptr) << "the request was made before the delivery";
       }},
      {"register an empty token, callback: the registration's error", kBlock,
       [&] { PalvoraPushService::registerInBackgroundWithToken("< >", sink->onError()); },
       [&](const Delivery& d) { EXPECT_EQ(d.error, kIo); }},
      {"unregister a token, callback", kBlock,
       [&] {
         // Registered synchronously first, since unregistering a token the service does not know
         // ends in an I/O error, as the next row shows.
         PalvoraPushService::registerWithToken("cc03");
         PalvoraPushService::unRegisterInBackgroundWithToken("cc03", sink->onError());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         EXPECT_EQ(deviceFor("cc03"), nullptr);
       }},
      {"unregister an unknown token, callback", kBlock,
       [&] { PalvoraPushService::unRegisterInBackgroundWithToken("dd04", sink->onError()); },
       [&](const Delivery& d) { EXPECT_EQ(d.error, kIo); }},
      // --- push sends ------------------------------------------------------------------------
      {"iOS send, callback", kBlock,
       [&] {
         // The message object is a temporary whose only reference here ends with the statement, so
         // the operation itself has to keep it alive until it has run.
         PalvoraIOSPush::initWithMessage("to iOS readers", Groups{"readers"})
             ->sendNotificationInBackgroundWithBlock(sink->onPushInfo());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         ASSERT_TRUE(d.pushInfo);
         // The group "readers" holds ios1 and android1; an iOS send counts only the first.
         EXPECT_EQ(d.pushInfo->successfullDeviceCount(), 1);
         EXPECT_EQ(d.pushInfo->pushMessage(), "to iOS readers");
       }},
      {"iOS send of an empty message, target", "callBackSendNotificationWithError(pushInfo)",
       [&] {
         PalvoraIOSPush::initWithMessage("", std::nullopt)
             ->sendNotificationInBackgroundWithTarget(sink->target(), "");
       },
       [&](const Delivery& d) {
         // No fault is armed here: the empty message alone leads to the I/O error.
         EXPECT_EQ(d.error, kIo);
         EXPECT_EQ(d.pushInfo, nullptr);
       }},
      {"Android send, target", "callBackSendNotificationWithError(pushInfo)",
       [&] {
         PalvoraAndroidPush::initWithMessage("to Android readers", Groups{"readers"})
             ->sendNotificationInBackgroundWithTarget(sink->target(), "");
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         ASSERT_TRUE(d.pushInfo);
         // Only android1 is counted, although ios1 is in the same group.
         EXPECT_EQ(d.pushInfo->successfullDeviceCount(), 1);
         EXPECT_EQ(d.pushInfo->pushMessage(), "to Android readers");
       }},
      {"Android send fails, callback", kBlock,
       [&] {
         dropNext(URL_SEND_NOTIFICATION);
         PalvoraAndroidPush::initWithMessage("lost", std::nullopt)
             ->sendNotificationInBackgroundWithBlock(sink->onPushInfo());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, kIo);
         EXPECT_EQ(d.pushInfo, nullptr);
       }},
      {"send to both platforms, callback", kBlock,
       [&] {
         // The first flag selects iOS and the second Android, as the service send with true, false
         // further down confirms.
         PalvoraPush::initWithMessage("to all readers", Groups{"readers"}, true, true)
             ->sendNotificationInBackgroundWithBlock(sink->onPushInfos());
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         ASSERT_TRUE(d.pushInfos);
         // ASSERT, because at() below throws std::out_of_range if a platform's entry is missing.
         ASSERT_EQ(d.pushInfos->size(), 2u);
         EXPECT_EQ(d.pushInfos->at(IOS_NAME_KEY).successfullDeviceCount(), 1);
         EXPECT_EQ(d.pushInfos->at(ANDROID_NAME_KEY).successfullDeviceCount(), 1);
       }},
      {"send to both platforms fails, target", "callBackSendNotificationWithError(pushInfoList)",
       [&] {
         // A send to both platforms is one request, so the two drops cover it and its retry, and
         // the whole result is lost, not one platform's half.
         dropNext(URL_SEND_NOTIFICATION);
         PalvoraPush::initWithMessage("lost", std::nullopt, true, true)
             ->sendNotificationInBackgroundWithTarget(sink->target(), "");
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, kIo);
         EXPECT_EQ(d.pushInfos, std::nullopt);
       }},
      {"service send, callback: the caller's error is left alone", kBlock,
       [&] {
         // Starts from a value that a successful send would not produce. If the background form
         // wrote its outcome through the pointer, this would become empty and the last check of
         // the row would notice.
         callerError = kInvalid;
         PalvoraPushService::sendNotificationInBackgroundWithBlock(
             sink->onPushInfos(), "service send", Groups{"readers"}, true, false, &callerError);
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, std::nullopt);
         ASSERT_TRUE(d.pushInfos);
         // Only iOS was addressed, so the map has no Android entry at all, not one with a count of
         // zero.
         ASSERT_EQ(d.pushInfos->size(), 1u);
         EXPECT_EQ(d.pushInfos->at(IOS_NAME_KEY).successfullDeviceCount(), 1);
         EXPECT_EQ(callerError, kInvalid);
       }},
      {"service send of an empty message, callback", kBlock,
       [&] {
         // The reverse of the row before: the caller's error starts empty, the operation fails,
         // and the failure must appear in the delivery only.
         callerError = std::nullopt;
         PalvoraPushService::sendNotificationInBackgroundWithBlock(
             sink->onPushInfos(), "", std::nullopt, true, true, &callerError);
       },
       [&](const Delivery& d) {
         EXPECT_EQ(d.error, kIo);
         EXPECT_EQ(d.pushInfos, std::nullopt);
         EXPECT_EQ(callerError, std::nullopt);
       }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::size_t before = sink->all.size();
    // Read again for each row, because the counter covers the whole test.
    const std::size_t submitted = pool->submitted();
    form.start();
    // The worker may already have finished by now; its result must still wait in the queue until
    // this thread drains it.
    EXPECT_EQ(sink->all.size(), before) << "nothing is delivered before the queue is drained";
    EXPECT_EQ(pool->submitted(), submitted + 1) << "the operation runs on the worker pool";
    drainOne(before);
    // Without a new delivery, back() would be the previous row's entry, or undefined on an empty
    // vector.
    if (HasFatalFailure()) return;
    const Delivery& d = sink->all.back();
    EXPECT_EQ(d.via, form.via);
    EXPECT_EQ(d.thread, testThread);
    form.check(d);
    // Removes drops that a row armed but did not use up, so they cannot hit the requests of the
    // next row.
    emulator().clearFaults();
  }
}

// With no callback or receiver the work still runs on the pool, but nothing may be posted to the
// main queue. Proof of the work is therefore its side effect, read back after the pool is idle
// instead of after a drain.
TEST_F(BackgroundFormsTest, AnEmptyCallbackOrReceiverGetsNothingButTheWorkIsDone) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::function<void()> check;  // the operation's side effect is there
  };
  ContentPtr subject;
  const Case cases[] = {
      {"create, empty callback",
       [&] {
         subject = note("quiet create");
         subject->createInBackgroundWithBlock(nullptr);
       },
       [&] { EXPECT_NE(fetch(subject->path()), nullptr); }},
      {"delete, no receiver",
       [&] {
         subject = storedNote("quiet delete");
         // The selector is a valid name, but without a receiver there is nothing to call it on.
         subject->deleteInBackgroundWithTarget(nullptr, "callBackDeleteWithError");
       },
       [&] { EXPECT_EQ(fetch(subject->path()), nullptr); }},
      {"register a user, no receiver",
       [&] {
         auto u = user("quiet@example.test", "quiet");
         u->setPassword(std::string("quiet-pw"));
         u->registerInBackgroundWithTarget(nullptr, "");
       },
       [&] { EXPECT_NE(PalvoraUser::loginWithEmail("quiet@example.test", "quiet-pw"), nullptr); }},
      {"login, no receiver",
       [&] {
         // The check of the row before logged a user in. Logging out first means that the token
         // found afterwards comes from this background login.
         PalvoraUser::logout();
         PalvoraUser::loginInBackgroundWithTarget(nullptr, "", kReader, kReaderPassword);
       },
       [&] { EXPECT_TRUE(platform::credentials()->read("currentUserToken")); }},
      {"register a token, empty callback",
       [&] { PalvoraPushService::registerInBackgroundWithToken("ee05", nullptr); },
       [&] { EXPECT_NE(deviceFor("ee05"), nullptr); }},
      {"send, no receiver",
       [&] {
         PalvoraPush::initWithMessage("quiet send", std::nullopt, true, true)
             ->sendNotificationInBackgroundWithTarget(nullptr, "");
       },
       [&] { EXPECT_EQ(sendsOf("quiet send").size(), 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t submitted = pool->submitted();
    c.start();
    // ASSERT, since waiting for the pool proves nothing if no task was handed to it.
    ASSERT_EQ(pool->submitted(), submitted + 1);
    ASSERT_TRUE(pool->awaitIdle());
    // Stronger than seeing no callback: not even an empty delivery sits in the queue. It is read
    // before check so that only the form itself can account for it.
    EXPECT_EQ(PalvoraMainQueue::pendingCount(), 0u);
    c.check();
  }
  EXPECT_TRUE(sink->all.empty());
}

// Such a subject cannot be kept alive for a worker, so the form must refuse without touching the
// pool or the network. The refusal still takes the normal route: through the queue, once, to the
// operation that belongs to the form, with that form's empty value.
TEST_F(BackgroundFormsTest, ASubjectNoSharedPointerOwnsGetsInvalidRequestAndNothingIsSent) {
  struct Case {
    const char* name;
    const char* via;
    std::function<void()> start;  // the subject lives on the stack and is gone on return
    std::function<void(const Delivery&)> check;
  };
  const Case cases[] = {
      {"content create, callback", kBlock,
       [&] {
         PalvoraContent content("Note");
         content.add("text", "stack");
         // The object is destroyed when this lambda returns, before the queue is drained, so the
         // delivery cannot refer to it and carries nullptr.
         content.createInBackgroundWithBlock(sink->onContent());
       },
       [](const Delivery& d) { EXPECT_EQ(d.content, nullptr); }},
      {"content delete, target", "callBackDeleteWithError",
       [&] {
         PalvoraContent content("Note");
         // With a path set, the missing owner is the only thing left to refuse.
         content.setPath("/lumivoldcontents/x");
         content.deleteInBackgroundWithTarget(sink->target(), "");
       },
       [](const Delivery&) {}},
      {"search, callback", kBlock,
       [&] {
         PalvoraService query;
         query.setObjectName("Book");
         query.searchInBackgroundWithBlock(sink->onList());
       },
       [](const Delivery& d) { EXPECT_EQ(titlesOf(d.list), Titles{}); }},
      {"circle, target", "callBackCircleSearchWithContentArray",
       [&] {
         PalvoraService query;
         // The distance is above zero, so the result cannot be mistaken for the distance error of
         // the first table.
         query.circleSearchInBackgroundWithTarget(
             sink->target(), "", PalvoraGeoLocation::initWithLatitude(1, 1), 5, std::nullopt);
       },
       [](const Delivery& d) { EXPECT_EQ(d.list, std::nullopt); }},
      {"user register, target", "callBackRegisterWithError",
       [&] {
         PalvoraUser u;
         u.setEmail(std::string("stack@example.test"));
         u.registerInBackgroundWithTarget(sink->target(), "");
       },
       [](const Delivery&) {}},
      {"iOS send, callback", kBlock,
       [&] {
         PalvoraIOSPush push("stack", std::nullopt);
         push.sendNotificationInBackgroundWithBlock(sink->onPushInfo());
       },
       [](const Delivery& d) { EXPECT_EQ(d.pushInfo, nullptr); }},
      {"two-platform send, target", "callBackSendNotificationWithError(pushInfoList)",
       [&] {
         PalvoraPush push("stack", std::nullopt, true, true);
         push.sendNotificationInBackgroundWithTarget(sink->target(), "");
       },
       [](const Delivery& d) { EXPECT_EQ(d.pushInfos, std::nullopt); }},
  };
  // SetUp has already made requests, so the check at the end compares with this number and not
  // with zero.
  const std::size_t requestsBefore = requestLog().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink->all.size();
    c.start();
    EXPECT_EQ(sink->all.size(), before) << "delivered through the queue, not inline";
    // There is no worker task to wait for here; the helper still checks that the refusal arrives
    // exactly once.
    drainOne(before);
    if (HasFatalFailure()) return;
    const Delivery& d = sink->all.back();
    EXPECT_EQ(d.via, c.via);
    EXPECT_EQ(d.error, kInvalid);
    c.check(d);
  }
  // Fire-and-forget on such a subject does nothing at all.
  PalvoraContent("Note").createInBackground();
  EXPECT_EQ(PalvoraMainQueue::pendingCount(), 0u);
  // Zero for the whole test: neither the table's forms nor the fire-and-forget create submitted a
  // task.
  EXPECT_EQ(pool->submitted(), 0u);
  EXPECT_EQ(requestLog().size(), requestsBefore);
}

// These forms have no callback, so success and failure can be told only by what the service holds
// afterwards. Besides the side effect the loop checks that nothing is posted and that the
// operation lets go of its subject.
TEST_F(BackgroundFormsTest, FireAndForgetLeavesOnlyItsSideEffects) {
  // Counts by exact text, so the expected 1 or 0 holds only while each case uses a text of its
  // own.
  auto notesWith = [](const std::string& text) {
    auto q = PalvoraService::initWithName("Note");
    q->whereEqualWithKey("text", text);
    return q->count();
  };
  auto channelsOf = [this](const std::string& message) {
    std::vector<Json> sends = sendsOf(message);
    // Gives the channel list if exactly one send carries the message, otherwise the number of
    // sends. A missing send thus compares as 0 against ["ios"] and a doubled one as 2, so the
    // failure output shows which it was.
    return sends.size() == 1 ? sends[0].value(MC_PUSH_CHANNELS, Json()) : Json(sends.size());
  };
  struct Case {
    const char* name;
    // shared_ptr<void> holds any subject type and still destroys it properly, so one loop can
    // watch contents and pushes alike. The static forms return nullptr.
    std::function<std::shared_ptr<void>()> start;  // the subject, if the form has one
    std::function<void()> check;
  };
  // Filled in by the delete case, whose subject is gone by the time check needs its path.
  std::optional<std::string> path;
  const Case cases[] = {
      {"create",
       [&]() -> std::shared_ptr<void> {
         ContentPtr c = note("fired");
         c->createInBackground();
         return c;
       },
       [&] { EXPECT_EQ(notesWith("fired"), 1); }},
      {"create that fails",
       [&]() -> std::shared_ptr<void> {
         // Hits the request that stores the content, while the failing create in the first table
         // loses its token request.
         dropNext(UC_CREATE_CONTENT_URL);
         ContentPtr c = note("misfired");
         c->createInBackground();
         return c;
       },
       [&] { EXPECT_EQ(notesWith("misfired"), 0); }},
      {"delete",
       [&]() -> std::shared_ptr<void> {
         ContentPtr c = storedNote("to delete");
         path = c->path();
         c->deleteInBackground();
         return c;
       },
       [&] { EXPECT_EQ(fetch(path), nullptr); }},
      {"register a token",
       [&]() -> std::shared_ptr<void> {
         PalvoraPushService::registerInBackgroundWithToken("ff01");
         return nullptr;
       },
       [&] { EXPECT_NE(deviceFor("ff01"), nullptr); }},
      {"unregister a token",
       [&]() -> std::shared_ptr<void> {
         // Synchronous and thus outside the submission count; it gives the background call
         // something to remove.
         PalvoraPushService::registerWithToken("ff02");
         PalvoraPushService::unRegisterInBackgroundWithToken("ff02");
         return nullptr;
       },
       [&] { EXPECT_EQ(deviceFor("ff02"), nullptr); }},
      {"register a device with groups",
       [&]() -> std::shared_ptr<void> {
         PalvoraPushService::registerInBackgroundWithPalvoraDeviceDetail(
             device("ff03", Groups{"fired"}));
         return nullptr;
       },
       [&] {
         auto detail = deviceFor("ff03");
         ASSERT_NE(detail, nullptr);
         EXPECT_EQ(detail->deviceGroupList(), Groups{"fired"});
       }},
      {"unregister a device",
       [&]() -> std::shared_ptr<void> {
         PalvoraPushService::registerWithPalvoraDeviceDetail(device("ff04", std::nullopt));
         PalvoraPushService::unRegisterInBackgroundWithPalvoraDeviceDetail(
             device("ff04", std::nullopt));
         return nullptr;
       },
       [&] { EXPECT_EQ(deviceFor("ff04"), nullptr); }},
      {"service send to everyone",
       [&]() -> std::shared_ptr<void> {
         // With only a message given, the send addresses both platforms.
         PalvoraPushService::sendNotificationInBackgroundWithMessage("fired to all");
         return nullptr;
       },
       [&] {
         // JSON arrays compare in order, so android has to come before ios in the recorded
         // channels.
         EXPECT_EQ(channelsOf("fired to all"), Json({"android", "ios"}));
       }},
      {"service send to a group on iOS",
       [&]() -> std::shared_ptr<void> {
         PalvoraPushService::sendNotificationInBackgroundWithMessage(
             "fired to readers", Groups{"readers"}, true, false);
         return nullptr;
       },
       [&] {
         EXPECT_EQ(channelsOf("fired to readers"), Json({"ios"}));
         // The channel check does not cover the addressees, so the recorded group list is compared
         // separately.
         EXPECT_EQ(sendsOf("fired to readers")[0].value(MC_PUSH_DEVICE_GROUPS, Json()),
                   Json({"readers"}));
       }},
      {"iOS message",
       [&]() -> std::shared_ptr<void> {
         auto push = PalvoraIOSPush::initWithMessage("fired ios", std::nullopt);
         push->sendNotificationInBackground();
         // Returned so that the loop can watch the object; the static service sends have none to
         // return.
         return push;
       },
       [&] { EXPECT_EQ(channelsOf("fired ios"), Json({"ios"})); }},
      {"Android message",
       [&]() -> std::shared_ptr<void> {
         auto push = PalvoraAndroidPush::initWithMessage("fired android", std::nullopt);
         push->sendNotificationInBackground();
         return push;
       },
       [&] { EXPECT_EQ(channelsOf("fired android"), Json({"android"})); }},
      {"two-platform message",
       [&]() -> std::shared_ptr<void> {
         auto push = PalvoraPush::initWithMessage("fired both", std::nullopt, true, true);
         push->sendNotificationInBackground();
         return push;
       },
       [&] {
         EXPECT_EQ(channelsOf("fired both"), Json({"android", "ios"}));
       }},
      {"send that the service refuses",
       [&]() -> std::shared_ptr<void> {
         auto push = PalvoraPush::initWithMessage("", std::nullopt, true, true);
         push->sendNotificationInBackground();
         return push;
       },
       [&] { EXPECT_EQ(sendsOf("").size(), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t submitted = pool->submitted();
    std::shared_ptr<void> subject = c.start();
    // Noted before the reset, because an expired weak pointer looks the same as one that never had
    // an object.
    const bool hasSubject = subject != nullptr;
    std::weak_ptr<void> watch = subject;
    // Gives up the test's own reference. From here on only the background operation can keep the
    // subject alive.
    subject.reset();
    // This holds for the failing and the refused cases too: the failure happens on the worker, not
    // before the submission.
    ASSERT_EQ(pool->submitted(), submitted + 1);
    ASSERT_TRUE(pool->awaitIdle());
    EXPECT_EQ(PalvoraMainQueue::pendingCount(), 0u) << "nothing is posted";
    if (hasSubject) {
      // Checked after the pool is idle, since until then the running task may rightly hold the
      // subject.
      EXPECT_TRUE(watch.expired()) << "the subject is released";
    }
    c.check();
    emulator().clearFaults();
  }
  EXPECT_TRUE(sink->all.empty());
}

// Every cancellable form, cancelled before its work starts: nothing reaches the service, and
// its callback or receiver operation runs once with the cancellation error and the empty value.
TEST_F(BackgroundFormsTest, EachCancellableFormCancelledBeforeItRunsDeliversTheCancellation) {
  // Passing options, even default ones, selects the forms that return a PalvoraRequestHandle.
  const PalvoraRequestOptions none;
  auto book = [] { return PalvoraService::initWithName("Book"); };
  const PalvoraGeoLocation here = PalvoraGeoLocation::initWithLatitude(41.0082, 28.9784);
  struct Form {
    const char* name;
    const char* via;
    // Returns the handle only; subjects made inside are released on return, so the pending
    // operation alone keeps them alive while it is held.
    std::function<PalvoraRequestHandle()> start;
  };
  const Form forms[] = {
      {"create, callback", kBlock,
       [&] { return note("c")->createInBackgroundWithBlock(sink->onContent(), none); }},
      {"create, target", "callBackCreateWithContent",
       [&] { return note("c")->createInBackgroundWithTarget(sink->target(), "", none); }},
      {"update, callback", kBlock,
       [&] { return note("u")->updateInBackgroundWithBlock(sink->onContent(), none); }},
      {"update, target", "callBackUpdateWithContent",
       [&] { return note("u")->updateInBackgroundWithTarget(sink->target(), "", none); }},
      {"delete, callback", kBlock,
       [&] { return note("d")->deleteInBackgroundWithBlock(sink->onError(), none); }},
      {"delete, target", "callBackDeleteWithError",
       [&] { return note("d")->deleteInBackgroundWithTarget(sink->target(), "", none); }},
      {"count, callback", kBlock,
       [&] { return book()->countInBackgroundWithBlock(sink->onCount(), none); }},
      {"count, target", "callBackCountWithCount",
       [&] { return book()->countInBackgroundWithTarget(sink->target(), "", none); }},
      {"search, callback", kBlock,
       [&] { return book()->searchInBackgroundWithBlock(sink->onList(), none); }},
      {"search, target", "callBackSearchWithContentArray",
       [&] { return book()->searchInBackgroundWithTarget(sink->target(), "", none); }},
      {"get, callback", kBlock,
       [&] {
         auto q = book();
         // Without a path an uncancelled get would end in the required-field error; with one, the
         // cancellation is the only expected outcome.
         q->setPath(bookPaths[0]);
         return q->getInBackgroundWithBlock(sink->onContent(), none);
       }},
      {"get, target", "callBackGetWithContent",
       [&] {
         auto q = book();
         q->setPath(bookPaths[0]);
         return q->getInBackgroundWithtTarget(sink->target(), "", none);
       }},
      {"circle, target", "callBackCircleSearchWithContentArray",
       [&] {
         return book()->circleSearchInBackgroundWithTarget(sink->target(), "", here, 10,
                                                           std::string("place"), none);
       }},
      {"box, target", "callBackBoxSearchWithContentArray",
       [&] {
         return book()->boxSearchInBackgroundWithTarget(
             sink->target(), "", here, PalvoraGeoLocation::initWithLatitude(40, 27),
             std::string("place"), none);
       }},
      {"register, callback", kBlock,
       [&] {
         // The same address is used in the next row as well, which works because neither
         // registration reaches the service.
         return user("r@example.test", "r")->registerInBackgroundWithBlock(sink->onError(), none);
       }},
      {"register, target", "callBackRegisterWithError",
       [&] {
         return user("r@example.test", "r")
             ->registerInBackgroundWithTarget(sink->target(), "", none);
       }},
      {"user update, callback", kBlock,
       [&] {
         return user(kReader, "renamed")->updateInBackgroundWithBlock(sink->onError(), none);
       }},
      {"user update, target", "callBackUpdateWithError",
       [&] {
         return user(kReader, "renamed")->updateInBackgroundWithTarget(sink->target(), "", none);
       }},
      {"login, target", "callBackLoginWithError",
       [&] {
         return PalvoraUser::loginInBackgroundWithTarget(sink->target(), "", kReader,
                                                         kReaderPassword, none);
       }},
      {"register a token, callback", kBlock,
       [&] {
         return PalvoraPushService::registerInBackgroundWithToken("ab01", sink->onError(), none);
       }},
      {"unregister a token, callback", kBlock,
       [&] {
         return PalvoraPushService::unRegisterInBackgroundWithToken("ab01", sink->onError(), none);
       }},
      {"service send, callback", kBlock,
       [&] {
         // In this position the first table passes the caller's error pointer; passing options
         // instead selects the cancellable form.
         return PalvoraPushService::sendNotificationInBackgroundWithBlock(
             sink->onPushInfos(), "never sent", std::nullopt, true, true, PalvoraRequestOptions());
       }},
      {"iOS send, callback", kBlock,
       [&] {
         return PalvoraIOSPush::initWithMessage("never sent", std::nullopt)
             ->sendNotificationInBackgroundWithBlock(sink->onPushInfo(), none);
       }},
      {"iOS send, target", "callBackSendNotificationWithError(pushInfo)",
       [&] {
         return PalvoraIOSPush::initWithMessage("never sent", std::nullopt)
             ->sendNotificationInBackgroundWithTarget(sink->target(), "", none);
       }},
      {"Android send, callback", kBlock,
       [&] {
         return PalvoraAndroidPush::initWithMessage("never sent", std::nullopt)
             ->sendNotificationInBackgroundWithBlock(sink->onPushInfo(), none);
       }},
      {"Android send, target", "callBackSendNotificationWithError(pushInfo)",
       [&] {
         return PalvoraAndroidPush::initWithMessage("never sent", std::nullopt)
             ->sendNotificationInBackgroundWithTarget(sink->target(), "", none);
       }},
      {"two-platform send, callback", kBlock,
       [&] {
         return PalvoraPush::initWithMessage("never sent", std::nullopt, true, true)
             ->sendNotificationInBackgroundWithBlock(sink->onPushInfos(), none);
       }},
      {"two-platform send, target", "callBackSendNotificationWithError(pushInfoList)",
       [&] {
         return PalvoraPush::initWithMessage("never sent", std::nullopt, true, true)
             ->sendNotificationInBackgroundWithTarget(sink->target(), "", none);
       }},
  };
  const std::size_t requestsBefore = requestLog().size();
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::size_t before = sink->all.size();
    // Keeps the submitted task from starting. Without it a free worker could send the request
    // before cancel is called, and the request count at the end would vary from run to run.
    pool->hold();
    PalvoraRequestHandle handle = form.start();
    handle.cancel();
    handle.cancel();  // a second time changes nothing
    // Has to come before drainOne, which waits for the pool to become idle.
    pool->release();
    drainOne(before);
    if (HasFatalFailure()) return;
    const Delivery& d = sink->all.back();
    EXPECT_EQ(d.via, form.via);
    EXPECT_EQ(d.thread, testThread);
    // The cancellation takes precedence over other outcomes: the updates and deletes above act on
    // notes without a path, yet this is the error they must report.
    EXPECT_TRUE(PalvoraRequestHandle::isCancellation(d.error))
        << (d.error ? d.error->detail() : "no error");
    // A cancelled create or update delivers no object, whereas the same forms hand back the
    // subject on both success and failure in the first table.
    EXPECT_EQ(d.content, nullptr);
    // Covers both conventions for no result: the plain search delivers an empty list, circle and
    // box an absent one.
    EXPECT_TRUE(!d.list || d.list->empty());
    // Unset for every form but the count, which delivers 0.
    EXPECT_EQ(d.count.value_or(0), 0);
    EXPECT_EQ(d.user, nullptr);
    EXPECT_EQ(d.pushInfo, nullptr);
    EXPECT_EQ(d.pushInfos, std::nullopt);
  }
  EXPECT_EQ(requestLog().size(), requestsBefore) << "a cancelled operation sends nothing";
  // Asked after the request counts were compared, so this query cannot disturb them.
  EXPECT_TRUE(sendsOf("never sent").empty());
}

// A cancellation during the transfer, or during the wait before a retry, stops the operation
// long before the stall or the wait would end and delivers the cancellation once.
TEST_F(BackgroundFormsTest, CancellingAnOperationInFlightStopsItAndDeliversOnce) {
  PalvoraClientOptions options;
  // A second attempt has to be allowed, otherwise the "unavailable" answer would end the operation
  // at once and there would be no wait to cancel.
  options.maxAttempts = 2;
  // Well above the 30 s of the stall and of the wait, so that an early end can be credited to the
  // cancellation and not to the deadline.
  options.deadline = std::chrono::seconds(100);
  PalvoraClient::setOptions(options);
  struct Case {
    const char* name;
    const char* mode;
    int stallMs;
    int retryAfterSeconds;
  };
  // In the first case the reply stalls for 30000 ms, so the cancel falls into the transfer. In the
  // second the emulator answers at once and asks for a 30 s pause, so the cancel falls into the
  // wait before the second attempt.
  const Case cases[] = {{"in the transfer", "stall", 30000, -1},
                        {"in the wait before a retry", "unavailable", 0, 30}};
  const std::string search = emulatorPath(UC_SEARCH_CONTENT_URL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of 1 limits the fault to the first attempt.
    emulator().fault(search, c.mode, 1, c.stallMs, c.retryAfterSeconds);
    const std::size_t before = sink->all.size();
    PalvoraRequestHandle handle = oldBooks()->searchInBackgroundWithBlock(sink->onList(), {});
    // Give the request time to reach the emulator (a cancellation before it is sent is
    // delivered the same way).
    std::this_thread::sleep_for(300ms);
    handle.cancel();
    // Well before the 30 s of the stall or of the Retry-After.
    ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return sink->all.size() > before; }, 20s));
    // A prompt delivery alone would not show that the work stopped; the pool going idle within 20
    // s shows that the worker has left the stall or the wait too.
    ASSERT_TRUE(pool->awaitIdle(std::chrono::seconds(20)));
    PalvoraMainQueue::runPending();
    // Counted after the pool is idle and the queue drained, so an ordinary result that followed
    // the cancellation would be seen.
    ASSERT_EQ(sink->all.size(), before + 1);
    EXPECT_TRUE(PalvoraRequestHandle::isCancellation(sink->all.back().error));
    EXPECT_EQ(titlesOf(sink->all.back().list), Titles{});
    emulator().clearFaults();
  }
}

// Cancelling once the work has ended but before the main thread ran the delivery still turns
// it into the cancellation; cancelling after the delivery does nothing.
TEST_F(BackgroundFormsTest, CancellingBeforeTheDeliveryRunsCancelsAndAfterItDoesNothing) {
  // The search has completed on its worker; its delivery waits in the main queue.
  std::size_t before = sink->all.size();
  PalvoraRequestHandle handle = oldBooks()->searchInBackgroundWithBlock(sink->onList(), {});
  // Only waits for the worker and drains nothing, so the finished result stays in the queue.
  ASSERT_TRUE(pool->awaitIdle());
  EXPECT_EQ(PalvoraMainQueue::pendingCount(), 1u);
  // The search has already succeeded, so this can change only what the waiting delivery will
  // report.
  handle.cancel();
  drainOne(before);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(PalvoraRequestHandle::isCancellation(sink->all.back().error));
  // The two books that the search found are discarded: a cancelled delivery carries the empty
  // value, not the result along with the error.
  EXPECT_EQ(titlesOf(sink->all.back().list), Titles{});

  // Delivered: the outcome stands and a later cancel is a no-op.
  before = sink->all.size();
  auto created = note("delivered");
  handle = created->createInBackgroundWithTarget(sink->target(), "", {});
  drainOne(before);
  if (HasFatalFailure()) return;
  // The callback has already run. The drain that follows would reveal a second delivery caused by
  // this call.
  handle.cancel();
  ASSERT_TRUE(pool->awaitIdle());
  PalvoraMainQueue::runPending();
  ASSERT_EQ(sink->all.size(), before + 1);
  EXPECT_EQ(sink->all.back().via, "callBackCreateWithContent");
  EXPECT_EQ(sink->all.back().error, std::nullopt);
  // The entry recorded before the cancel is unchanged and still refers to the same object.
  EXPECT_EQ(sink->all.back().content, created);
  // A late cancel does not undo the create on the service either.
  EXPECT_NE(fetch(created->path()), nullptr);

  // A handle of no operation.
  PalvoraRequestHandle().cancel();
  // An ordinary transport failure and plain success must not be classified as cancellations;
  // otherwise the isCancellation checks above would prove nothing.
  EXPECT_FALSE(PalvoraRequestHandle::isCancellation(kIo));
  EXPECT_FALSE(PalvoraRequestHandle::isCancellation(std::nullopt));
}

}  // namespace
}  // namespace palvora::testing
