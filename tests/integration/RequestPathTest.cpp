// The request path against the emulator: refusals reach the application with their status
// and the service's message, writes are sent exactly once, a refusal never replaces a good
// cache entry, and requests naming a user carry that user's own token on every thread.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPushService.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Error = std::optional<PalvoraError>;

class RequestPathTest : public IntegrationTest {
 protected:
  // Registers and signs in a user; the signed-in user, holding its own token.
  std::shared_ptr<PalvoraUser> signedIn(const std::string& email, const std::string& nickname) {
    auto user = PalvoraUser::init();
    user->setEmail(email);
    user->setPassword("secret-" + nickname);
    user->setNickname(nickname);
    Error error;
    EXPECT_TRUE(user->registerWithError(&error)) << (error ? error->detail() : "");
    auto signedIn = PalvoraUser::loginWithEmail(email, "secret-" + nickname, &error);
    EXPECT_TRUE(signedIn) << (error ? error->detail() : "");
    return signedIn;
  }

  std::shared_ptr<PalvoraContent> created(const std::string& title) {
    auto note = PalvoraContent::initWithObjectName("Note");
    note->add("title", title);
    Error error;
    EXPECT_TRUE(note->create(&error)) << (error ? error->detail() : "");
    return note;
  }
};

// Each operation reports the service's refusal with the code its family names, the HTTP
// status and the service's own message, never an empty success.
TEST_F(RequestPathTest, RefusalsCarryTheStatusAndTheServicesMessage) {
  auto note = created("kept");
  auto stranger = std::make_shared<PalvoraUser>();
  stranger->setSecurityToken("a-token-the-service-never-issued");

  struct Case {
    const char* name;
    std::function<Error()> run;
    PalvoraError expected;
    int status;
    const char* message;  // part of the service's message
  };
  const PalvoraError invalid = PalvoraError::createINVALID_REQUESTError();
  const Case cases[] = {
      {"search under an unknown token",
       [&] {
         Error e;
         auto q = PalvoraService::initWithName("Note");
         q->whereOwnerEqual(stranger);
         EXPECT_EQ(q->search(&e), std::nullopt);
         return e;
       },
       invalid, 401, "unknown security token"},
      {"count with a condition the service cannot read",
       [&] {
         Error e;
         auto q = PalvoraService::initWithName("Note");
         q->queries().push_back("title : ");
         EXPECT_EQ(q->count(&e), 0);
         return e;
       },
       invalid, 400, "customCondition"},
      {"get of a path that holds nothing",
       [&] {
         Error e;
         auto q = PalvoraService::initWithName("Note");
         q->setPath(std::string(UC_DEFAULT_PARENT_PATH) + "/nothing-here");
         EXPECT_EQ(q->get(&e), nullptr);
         return e;
       },
       invalid, 404, ""},
      {"circle search under an unknown token",
       [&] {
         Error e;
         auto q = PalvoraService::initWithName("Note");
         q->whereOwnerEqual(stranger);
         EXPECT_EQ(q->circleSearchWithStartLocation(PalvoraGeoLocation::initWithLatitude(1, 2), 5,
                                                    std::nullopt, &e),
                   std::nullopt);
         return e;
       },
       invalid, 401, "unknown security token"},
      {"delete of a path that holds nothing",
       [&] {
         Error e;
         auto gone = PalvoraContent::initWithObjectName("Note");
         gone->setPath(std::string(UC_DEFAULT_PARENT_PATH) + "/never-created");
         EXPECT_FALSE(gone->deleteContent(&e));
         EXPECT_EQ(gone->path(), std::string(UC_DEFAULT_PARENT_PATH) + "/never-created");
         return e;
       },
       invalid, 404, ""},
      {"delete under another user's token",
       [&] {
         Error e;
         auto mine = PalvoraContent::initWithObjectName("Note");
         mine->setPath(note->path());
         mine->setOwner(stranger);
         EXPECT_FALSE(mine->deleteContent(&e));
         return e;
       },
       invalid, 401, "unknown security token"},
      {"sign-in with a wrong password",
       [&] {
         Error e;
         EXPECT_EQ(PalvoraUser::loginWithEmail("nobody@example.com", "wrong", &e), nullptr);
         return e;
       },
       PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(""), 0, ""},
      {"push under an unknown application",
       [&] {
         Error e;
         PalvoraClient::initWithApiKey("an-application-that-does-not-exist");
         EXPECT_EQ(PalvoraPushService::getPalvoraDeviceGroupsWithError(&e), std::nullopt);
         PalvoraClient::initWithApiKey(kApiKey);
         return e;
       },
       PalvoraError::createIOError(), 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = c.run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), c.expected.domain());
    EXPECT_EQ(error->code(), c.expected.code());
    if (c.expected.domain() != "NOT_REGISTERED_EMAIL") {
      EXPECT_EQ(*error, c.expected);
    } else {
      // A refused sign-in keeps the service's message as its own.
      EXPECT_FALSE(error->message().empty());
      EXPECT_EQ(error->message(), error->serviceMessage());
    }
    if (c.status) {
      EXPECT_EQ(error->httpStatus(), c.status) << error->detail();
    } else {
      EXPECT_GE(error->httpStatus(), 400) << error->detail();
    }
    EXPECT_NE(error->serviceMessage().find(c.message), std::string::npos)
        << error->serviceMessage();
    EXPECT_FALSE(error->detail().empty());
    EXPECT_EQ(error->detail().find(kApiKey), std::string::npos) << "the detail hides the key";
  }
  // The object nobody was allowed to delete is still there.
  auto q = PalvoraService::initWithName("Note");
  q->setPath(note->path());
  EXPECT_NE(q->get(), nullptr);
}

// A connection that drops before the reply, or a 503: the write is reported as a failure and
// the service received it exactly once, with retries of reads switched on.
TEST_F(RequestPathTest, AWriteThatGetsNoReplyOr503IsSentOnceAndReported) {
  auto note = created("to change");
  // Warm the thread's reused read connection, so a re-send would have a dead one to retry on.
  ASSERT_TRUE(PalvoraService::initWithName("Note")->search());

  struct Case {
    const char* name;
    const char* url;
    std::function<bool(Error*)> run;
  };
  const Case cases[] = {
      {"create", UC_CREATE_CONTENT_URL,
       [](Error* e) {
         auto fresh = PalvoraContent::initWithObjectName("Note");
         fresh->add("title", "new");
         return fresh->create(e);
       }},
      {"update", UC_UPDATE_CONTENT_URL,
       [&](Error* e) {
         note->add("title", "changed");
         return note->update(e);
       }},
      {"delete", UC_DELETE_CONTENT_URL, [&](Error* e) { return note->deleteContent(e); }},
      {"registration", UC_REST_REGISTER_USER_URL,
       [](Error* e) {
         auto user = PalvoraUser::init();
         user->setEmail("drop@example.com");
         user->setPassword("pw");
         user->setNickname("drop");
         return user->registerWithError(e);
       }},
      {"sign-in", UC_REST_RPC,
       [](Error* e) { return PalvoraUser::loginWithEmail("a@example.com", "pw", e) != nullptr; }},
      {"push", URL_SEND_NOTIFICATION,
       [](Error* e) {
         return PalvoraPushService::sendNotificationWithMessage("hello", e).has_value();
       }},
  };
  // Retries of reads are on: they never apply to a write.
  PalvoraClientOptions options;
  options.maxAttempts = 5;
  options.retryDelay = std::chrono::milliseconds(1);
  PalvoraClient::setOptions(options);
  for (const char* mode : {"drop", "unavailable"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const std::size_t before = loggedRequestsTo(emulatorPath(c.url));
      emulator().fault(emulatorPath(c.url), mode, 5);
      Error error;
      EXPECT_FALSE(c.run(&error));
      emulator().clearFaults();
      ASSERT_TRUE(error);
      if (std::string(mode) == "drop") {
        EXPECT_EQ(error, PalvoraError::createIOError());
      } else {
        EXPECT_EQ(error->httpStatus(), 503) << error->detail();
      }
      EXPECT_EQ(loggedRequestsTo(emulatorPath(c.url)) - before, 1u)
          << "a write goes out exactly once";
    }
  }
}

// An owner's search is cached; once the owner's sessions end, the same search is refused and
// reported, and the cache still holds the good reply.
TEST_F(RequestPathTest, ARefusalNeverReplacesAGoodCacheEntry) {
  auto ann = signedIn("ann@example.com", "ann");
  auto note = PalvoraContent::initWithObjectName("Note");
  note->setOwner(ann);
  note->add("title", "ann's");
  ASSERT_TRUE(note->create());

  auto ownersSearch = [&](std::int32_t policy, Error* error) {
    PalvoraClient::setCacheType(policy);
    auto q = PalvoraService::initWithName("Note");
    q->whereOwnerEqual(ann);
    auto found = q->search(error);
    PalvoraClient::setCacheType(0);
    return found;
  };
  Error error;
  auto first = ownersSearch(CacheTypeDefault, &error);
  ASSERT_TRUE(first) << (error ? error->detail() : "");
  ASSERT_EQ(first->size(), 1u);

  ASSERT_TRUE(PalvoraUser::init()->deactivateUserWithEmail("ann@example.com"));
  for (std::int32_t policy : {CacheTypeDefault, CacheTypeNetworkElseCache}) {
    SCOPED_TRACE(policy);
    EXPECT_EQ(ownersSearch(policy, &error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->httpStatus(), 401) << error->detail();
  }
  auto cached = ownersSearch(CacheTypeCacheOnly, &error);
  EXPECT_FALSE(error);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ((*cached)[0]->getString("title"), "ann's");
}

// Two users signed in by one process create at once while a third thread counts under the
// API key: every object belongs to the user who created it.
TEST_F(RequestPathTest, TwoUsersOnTwoThreadsKeepTheirOwnTokens) {
  auto ann = signedIn("ann@example.com", "ann");
  auto bob = signedIn("bob@example.com", "bob");
  ASSERT_TRUE(ann && bob && ann->securityToken() && bob->securityToken());
  ASSERT_NE(*ann->securityToken(), *bob->securityToken());

  constexpr int kEach = 30;
  std::atomic<bool> creating{true};
  std::atomic<int> countFailures{0};
  auto createAll = [&](std::shared_ptr<PalvoraUser> owner, std::vector<std::string>* owners) {
    for (int i = 0; i < kEach; ++i) {
      auto note = PalvoraContent::initWithObjectName("Note");
      note->setOwner(owner);
      note->add("i", i);
      Error error;
      if (note->create(&error)) {
        owners->push_back(note->owner().value(MC_OWNER_NODE_NAME, std::string("?")));
      } else {
        owners->push_back("failed: " + (error ? error->detail() : std::string()));
      }
    }
  };
  std::vector<std::string> annOwners, bobOwners;
  std::thread counter([&] {
    while (creating) {
      Error error;
      PalvoraService::initWithName("Note")->count(&error);
      if (error) ++countFailures;
    }
  });
  std::thread a(createAll, ann, &annOwners);
  std::thread b(createAll, bob, &bobOwners);
  a.join();
  b.join();
  creating = false;
  counter.join();

  const std::string annId = annOwners.empty() ? "" : annOwners.front();
  const std::string bobId = bobOwners.empty() ? "" : bobOwners.front();
  EXPECT_NE(annId, bobId);
  EXPECT_EQ(annOwners, std::vector<std::string>(kEach, annId));
  EXPECT_EQ(bobOwners, std::vector<std::string>(kEach, bobId));
  EXPECT_EQ(countFailures.load(), 0);

  // Each owner's search sees exactly that owner's objects.
  for (const auto& [user, id] : {std::pair(ann, annId), std::pair(bob, bobId)}) {
    auto q = PalvoraService::initWithName("Note");
    q->whereOwnerEqual(user);
    q->setMax(100);
    auto found = q->search();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), static_cast<std::size_t>(kEach));
  }
}

}  // namespace
}  // namespace palvora::testing
