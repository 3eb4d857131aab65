// The client's controls against the emulator: reads retried after 503, 429 and dropped
// connections, counted on the emulator's request log; the progress of a photo upload.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "palvora/palvora.h"
#include "support/Emulator.h"
#include "support/TinyJpeg.h"

namespace palvora::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Error = std::optional<PalvoraError>;

class ClientControlsTest : public IntegrationTest {
 protected:
  // Reads tried up to `attempts` times, with waits short enough not to slow the tests.
  static void retryReads(int attempts) {
    PalvoraClientOptions options;
    options.maxAttempts = attempts;
    options.retryDelay = 5ms;
    options.maxRetryDelay = 20ms;
    PalvoraClient::setOptions(options);
  }
};

// Every read is tried again after 503, 429 or a dropped connection, until it succeeds or the
// attempts run out; each attempt reaches the emulator. Without retries the read is sent once.
TEST_F(ClientControlsTest, ReadsAreRetriedAfter503And429AndDroppedConnections) {
  auto note = PalvoraContent::initWithObjectName("Note");
  note->add("title", "kept");
  note->add("place", PalvoraGeoLocation::initWithLatitude(10, 20));
  note->add("shot", PalvoraMedia::initWithData(tinyJpeg()));
  ASSERT_TRUE(note->create());
  std::shared_ptr<PalvoraMedia> photo = note->getPalvoraMedia("shot");
  ASSERT_TRUE(photo && photo->url());
  auto reader = PalvoraUser::init();
  reader->setEmail("reader@example.com");
  reader->setPassword("pw");
  reader->setNickname("reader");
  ASSERT_TRUE(reader->registerWithError());

  struct Read {
    const char* name;
    std::string path;
    const char* mode;
    std::function<bool(Error*)> run;  // true when the read gave its result
  };
  auto notes = [] { return PalvoraService::initWithName("Note"); };
  const Read reads[] = {
      {"search", emulatorPath(UC_SEARCH_CONTENT_URL), "unavailable",
       [&](Error* e) {
         auto found = notes()->search(e);
         return found && found->size() == 1;
       }},
      {"count", emulatorPath(UC_SEARCH_CONTENT_URL), "busy",
       [&](Error* e) { return notes()->count(e) == 1; }},
      {"get", emulatorPath(UC_GET_CONTENT_URL), "drop",
       [&](Error* e) {
         auto q = notes();
         q->setPath(note->path());
         auto got = q->get(e);
         return got && got->getString("title") == "kept";
       }},
      {"circle search", emulatorPath(UC_LOCATION_SEARCH_CONTENT_URL), "unavailable",
       [&](Error* e) {
         auto found = notes()->circleSearchWithStartLocation(
             PalvoraGeoLocation::initWithLatitude(10, 20), 5, std::string("place"), e);
         return found && found->size() == 1;
       }},
      {"user search", emulatorPath(UC_REST_PEOPLE_SEARCH), "busy",
       [&](Error* e) {
         auto found = notes()->searchUser(e);
         return found && found->size() == 1;
       }},
      {"photo download", emulatorPath(photo->url()->c_str()), "unavailable",
       [&](Error* e) {
         *e = std::nullopt;
         return photo->getData() == tinyJpeg();
       }},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    Error error;

    // Off by default: one 503 or 429 is the answer.
    PalvoraClient::setOptions(PalvoraClientOptions{});
    std::size_t before = loggedRequestsTo(read.path);
    emulator().fault(read.path, std::string(read.mode) == "drop" ? "unavailable" : read.mode, 1);
    EXPECT_FALSE(read.run(&error));
    EXPECT_EQ(loggedRequestsTo(read.path) - before, 1u);
    emulator().clearFaults();

    // Two failures, then the third attempt answers.
    retryReads(3);
    before = loggedRequestsTo(read.path);
    emulator().fault(read.path, read.mode, 2);
    EXPECT_TRUE(read.run(&error)) << (error ? error->detail() : "");
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(loggedRequestsTo(read.path) - before, 3u);
    emulator().clearFaults();
  }

  // The attempts run out: the last reply is the answer, after exactly maxAttempts requests.
  retryReads(3);
  const std::string search = emulatorPath(UC_SEARCH_CONTENT_URL);
  const std::size_t before = loggedRequestsTo(search);
  emulator().fault(search, "unavailable", 10);
  Error error;
  EXPECT_EQ(notes()->search(&error), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->httpStatus(), 503) << error->detail();
  EXPECT_EQ(loggedRequestsTo(search) - before, 3u);
}

// A Retry-After the deadline leaves room for is waited out; one beyond the deadline ends the
// retries at once with the refusal.
TEST_F(ClientControlsTest, RetryAfterIsHonouredWithinTheDeadline) {
  const std::string path = emulatorPath(UC_SEARCH_CONTENT_URL);
  struct Case {
    const char* name;
    int retryAfterSeconds;
    bool succeeds;
    std::size_t requests;
  };
  const Case cases[] = {{"within the deadline", 1, true, 2}, {"beyond the deadline", 30, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PalvoraClientOptions options;
    options.maxAttempts = 3;
    options.retryDelay = 1ms;
    options.deadline = 10s;
    PalvoraClient::setOptions(options);
    const std::size_t before = loggedRequestsTo(path);
    emulator().fault(path, "unavailable", 1, 0, c.retryAfterSeconds);
    const auto started = std::chrono::steady_clock::now();
    Error error;
    EXPECT_EQ(PalvoraService::initWithName("Note")->search(&error).has_value(), c.succeeds);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(loggedRequestsTo(path) - before, c.requests);
    if (c.succeeds) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_GE(waited, 1s) << "the second attempt waited for the Retry-After";
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->httpStatus(), 503);
      EXPECT_LT(waited, 10s) << "no wait for a Retry-After past the deadline";
    }
    emulator().clearFaults();
  }
}

// The small test photo grown to about `bytes` with comment segments, which decoders skip.
PalvoraMedia::Bytes paddedJpeg(std::size_t bytes) {
  const PalvoraMedia::Bytes& tiny = tinyJpeg();
  PalvoraMedia::Bytes padded(tiny.begin(), tiny.begin() + 2);  // start of image
  constexpr std::size_t kSegment = 65533;                      // the most a segment holds
  for (std::size_t added = 0; added < bytes; added += kSegment) {
    padded.insert(padded.end(), {0xff, 0xfe, 0xff, 0xff});  // comment, length 65535
    padded.insert(padded.end(), kSegment, 'x');
  }
  padded.insert(padded.end(), tiny.begin() + 2, tiny.end());
  return padded;
}

// A create with a photo reports the upload's progress on the main thread, in order, up to the
// total, all before its delivery; the photo arrives whole.
TEST_F(ClientControlsTest, UploadProgressReachesTheTotalOnTheMainThread) {
  const PalvoraMedia::Bytes photo = paddedJpeg(1u << 20);
  auto album = PalvoraContent::initWithObjectName("Album");
  album->add("shot", PalvoraMedia::initWithData(photo));

  struct Report {
    std::uint64_t sent, total;
    std::thread::id thread;
  };
  std::vector<Report> reports;
  PalvoraRequestOptions options;
  options.uploadProgress = [&](std::uint64_t sent, std::uint64_t total) {
    reports.push_back({sent, total, std::this_thread::get_id()});
  };
  std::size_t reportsAtDelivery = 0;
  bool delivered = false;
  Error error;
  album->createInBackgroundWithBlock(
      [&](std::shared_ptr<PalvoraContent>, Error e) {
        delivered = true;
        error = std::move(e);
        reportsAtDelivery = reports.size();
      },
      options);
  ASSERT_TRUE(PalvoraMainQueue::runUntil([&] { return delivered; }, 60s));
  EXPECT_EQ(error, std::nullopt) << (error ? error->detail() : "");
  PalvoraMainQueue::runPending();
  EXPECT_EQ(reports.size(), reportsAtDelivery) << "no report after the delivery";

  ASSERT_FALSE(reports.empty());
  const std::uint64_t total = reports.back().total;
  EXPECT_GT(total, photo.size()) << "the photo and its multipart framing";
  EXPECT_LT(total, photo.size() + 1024);
  EXPECT_EQ(reports.back().sent, total);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].thread, std::this_thread::get_id());
    EXPECT_EQ(reports[i].total, total);
    if (i > 0) {
      EXPECT_GT(reports[i].sent, reports[i - 1].sent);
    }
  }

  auto q = PalvoraService::initWithName("Album");
  q->setPath(album->path());
  auto stored = q->get();
  ASSERT_TRUE(stored && stored->getPalvoraMedia("shot"));
  EXPECT_EQ(stored->getPalvoraMedia("shot")->getData(), photo);
}

}  // namespace
}  // namespace palvora::testing
