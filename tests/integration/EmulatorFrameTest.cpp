// The emulator's frame over a real socket, driven through the library's client senders:
// authentication, content access rights, limits, faults, the request log, photo addresses,
// per-application reset and the exec subcommand.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/Emulator.h"
#include "support/TinyJpeg.h"

// POSIX leaves it to the program to declare this variable; run() passes it on so that the child
// gets this process's environment.
extern char** environ;

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Params = PalvoraClient::Parameters;

// The result is null for a missing body and a discarded value for malformed JSON. contains() is
// false on both, so callers can test for an entry without checking the type first.
Json parse(const std::optional<Bytes>& body) {
  if (!body) return Json();
  return Json::parse(body->begin(), body->end(), nullptr, false);
}

// A plain GET; the body of a 200 reply, else nothing.
std::optional<Bytes> fetch(const std::string& url) {
  // The request carries no security token and goes through a transport of its own, so it shows
  // what the emulator serves to a caller who is not signed in.
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  platform::HttpReply reply = platform::makeCurlTransport()->perform(request);
  if (!reply.received() || reply.status != 200) return std::nullopt;
  return reply.body;
}

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", e.g. 2026-12-20T19:08:46.123Z.
bool isServiceDate(const std::string& text) {
  // Each '0' stands for one digit and the rest is literal. Field ranges are not checked, so month
  // 13 would pass.
  const std::string shape = "0000-00-00T00:00:00.000Z";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Returns the message of an error reply, or an empty string when there is none. Tests read a
// non-empty result as a refusal, so a reply that never arrived or did not parse does not count as
// one.
std::string errorMessage(const Json& reply) {
  if (!reply.is_object() || !reply.contains(MC_CONTENT_ERROR)) return "";
  return reply[MC_CONTENT_ERROR].value(MC_CONTENT_MESSAGE, "");
}

// The helpers return whole replies instead of asserting, so a test can look at a refusal as easily
// as at a success. They act under whichever token is current; storedData() is the exception, as it
// reads with the API key and then puts the token back.
class EmulatorFrameTest : public IntegrationTest {
 protected:
  PalvoraClient& client() { return *PalvoraClient::sharedInstance(); }

  // Makes `token` the client's current token: a user token goes the library's way (saved,
  // then switched to); nullopt means the API key.
  void actAs(const std::optional<std::string>& token) {
    // finish() runs first in both cases: for nullopt it is the whole job. For a user token, saving
    // has to come before the switch, which takes its token from the stored credentials.
    PalvoraClient::finish();
    if (!token) return;
    platform::credentials()->put("currentUserToken", *token);
    PalvoraClient::setLoggedUserSecurityToken();
  }

  Json actionToken(const std::string& path, const char* action) {
    std::string url = std::string(UC_CREATE_ACTION_TOKEN_URL) + MC_PATH + "=" + path + "&" +
                      MC_SERVICE + "=" + UC_SERVICE_NAME + "&" + MC_ACTION + "=" + action;
    return parse(client().sendHttpGETWithUrlString(url));
  }

  // A refused request gives an empty key. Passing that on to a create or update leads to an
  // ordinary error reply, so a refusal at either step looks the same to the test.
  static std::string keyOf(const Json& tokenReply) {
    if (!tokenReply.is_object() || !tokenReply.contains(MC_ENTRYY)) return "";
    return tokenReply[MC_ENTRYY].value(MC_ACTION_TOKEN_KEY, "");
  }

  // The key is a parameter so that tests can hand in one that was already used, was issued for
  // another action or belongs to another application.
  Json createWithKey(const std::string& key, const std::string& name, const Json& data) {
    return parse(client().sendHttpPostWithUrlString(UC_CREATE_CONTENT_URL,
                                                    {{MC_CONTENT_ACTION_TOKEN, key},
                                                     {MC_PATH, UC_DEFAULT_PARENT_PATH},
                                                     {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                                                     {MC_CONTENT_NAME, name},
                                                     {MC_CONTENT, data.dump()}}));
  }

  Json create(const std::string& name, const Json& data) {
    // The token is requested for the parent path, since the new content has no path of its own
    // yet. update() asks for one bound to the content's own path.
    return createWithKey(keyOf(actionToken(UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME)), name,
                         data);
  }

  // The data sent replaces what is stored rather than being merged into it: updating
  // {"title":"x","n":1} with {"title":"y"} leaves only the title.
  Json update(const std::string& path, const Json& data) {
    std::string key = keyOf(actionToken(path, UC_UPDATE_ACTION_NAME));
    return parse(client().sendHttpPostWithUrlString(UC_UPDATE_CONTENT_URL,
                                                    {{MC_CONTENT_ACTION_TOKEN, key},
                                                     {MC_PATH, path},
                                                     {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                                                     {MC_CONTENT_PRIVACY, UC_PRIVACY_PUBLIC},
                                                     {MC_CONTENT, data.dump()}}));
  }

  Json remove(const std::string& path) {
    return parse(client().sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL, {{MC_PATH, path}}));
  }

  Json get(const std::string& path) {
    return parse(client().sendHttpGETWithUrlString(std::string(UC_GET_CONTENT_URL) + MC_PATH + "=" +
                                                   path + "&" + MC_MAX + "=10"));
  }

  // The stored data at `path` as the API key reads it, or null when there is none.
  Json storedData(const std::string& path) {
    // The current token is put back after the read, so a test can look at the stored data between
    // two requests made as the same user.
    std::optional<std::string> current = PalvoraClient::currentSecurityToken();
    PalvoraClient::finish();
    Json reply = get(path);
    if (current && *current != kApiKey) {
      platform::credentials()->put("currentUserToken", *current);
      PalvoraClient::setLoggedUserSecurityToken();
    }
    // Missing content gives a null value, so callers can check for it with is_null() or by
    // comparing with nullptr.
    if (!reply.contains(MC_ENTRYY)) return nullptr;
    return reply[MC_ENTRYY][MC_CONTENT][MC_CONTENT_DATA];
  }

  static std::string contentPath(const std::string& name) {
    return std::string(UC_DEFAULT_PARENT_PATH) + "/" + name;
  }
};

TEST_F(EmulatorFrameTest, HealthAndAdminEndpointsCheckTheirCaller) {
  // The health check goes through fetch(), which sends no token, so the endpoint has to answer
  // without one.
  EXPECT_EQ(parse(fetch(emulator().url() + "/health")), (Json{{"status", "ok"}}));

  // Admin endpoints take the application's API key, not a user token or nothing.
  std::string userToken = this->userToken("alice");
  // The first two calls differ from a valid reset in their token alone. The third has the right
  // key but a fault mode the emulator does not know, so it shows that the arguments are checked as
  // well.
  EXPECT_FALSE(errorMessage(emulator().admin("reset", {}, userToken)).empty());
  EXPECT_FALSE(errorMessage(emulator().admin("reset", {}, "")).empty());
  EXPECT_FALSE(
      errorMessage(emulator().admin("faults", {{"path", "/x"}, {"mode", "explode"}}, kApiKey))
          .empty());
}

TEST_F(EmulatorFrameTest, UnknownTokensGetAnErrorAndChangeNothing) {
  ASSERT_TRUE(create("kept", {{"title", "before"}}).contains(MC_ENTRYY));
  // This update token is valid, so in the updateContent case the security token is the only thing
  // that can cause the refusal. Its later use shows that it is still unspent.
  std::string goodKey = keyOf(actionToken(contentPath("kept"), UC_UPDATE_ACTION_NAME));
  ASSERT_FALSE(goodKey.empty());

  struct Case {
    const char* name;
    // Requests are stored as functions because each one is sent twice, once for each bad token,
    // and must pick up the token that is current at that moment.
    std::function<std::optional<Bytes>()> send;
  };
  std::vector<Case> cases = {
      {"createActionToken",
       [&] {
         return client().sendHttpGETWithUrlString(std::string(UC_CREATE_ACTION_TOKEN_URL) +
                                                  MC_PATH + "=" + UC_DEFAULT_PARENT_PATH + "&" +
                                                  MC_SERVICE + "=" + UC_SERVICE_NAME + "&" +
                                                  MC_ACTION + "=" + UC_CREATE_ACTION_NAME);
       }},
      {"createContent",
       [&] {
         return client().sendHttpPostWithUrlString(UC_CREATE_CONTENT_URL,
                                                   {{MC_CONTENT_ACTION_TOKEN, goodKey},
                                                    {MC_PATH, UC_DEFAULT_PARENT_PATH},
                                                    {MC_CONTENT_NAME, "intruder"},
                                                    {MC_CONTENT, "{}"}});
       }},
      {"updateContent",
       [&] {
         return client().sendHttpPostWithUrlString(UC_UPDATE_CONTENT_URL,
                                                   {{MC_CONTENT_ACTION_TOKEN, goodKey},
                                                    {MC_PATH, contentPath("kept")},
                                                    {MC_CONTENT, R"({"title":"after"})"}});
       }},
      {"deleteContent",
       [&] {
         return client().sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL,
                                                   {{MC_PATH, contentPath("kept")}});
       }},
      {"get",
       [&] {
         return client().sendHttpGETWithUrlString(std::string(UC_GET_CONTENT_URL) + MC_PATH + "=" +
                                                  contentPath("kept"));
       }},
      {"upload entry", [&] { return client().sendWithUrl(UC_UPLOAD_URL, {}, UC_HTTP_GET, false); }},
      {"upload",
       [&] {
         return client().sendWithHttpBoddy(Bytes{1, 2, 3}, UC_SWF_URL, {}, UC_HTTP_POST);
       }},
      {"save",
       [&] {
         return client().sendWithUrl(UC_SAVE_PHOTO_URL,
                                     {{UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, "x"}},
                                     UC_HTTP_GET, false);
       }},
  };

  // An unknown token and an empty one are both tried, since a server could check for a missing
  // token separately from looking it up.
  for (const char* token : {"no-such-token", ""}) {
    PalvoraClient::initWithApiKey(token);
    for (const Case& c : cases) {
      Json reply = parse(c.send());
      EXPECT_FALSE(errorMessage(reply).empty())
          << c.name << " with token '" << token << "': " << reply;
      // A size of one means that the error is the only member, so no entry or other data comes
      // along with a refusal.
      EXPECT_EQ(reply.size(), 1u) << c.name << ": an error reply carries nothing else: " << reply;
    }
  }
  // The working key has to be back before the checks below: storedData() reads under the API key,
  // and with a bad one it would report null for everything.
  PalvoraClient::initWithApiKey(kApiKey);

  EXPECT_EQ(storedData(contentPath("kept")), (Json{{"title", "before"}}));
  EXPECT_TRUE(storedData(contentPath("intruder")).is_null());
  // The refused requests did not use up the update token either.
  EXPECT_TRUE(parse(client().sendHttpPostWithUrlString(UC_UPDATE_CONTENT_URL,
                                                       {{MC_CONTENT_ACTION_TOKEN, goodKey},
                                                        {MC_PATH, contentPath("kept")},
                                                        {MC_CONTENT, R"({"title":"after"})"}}))
                  .contains(MC_ENTRYY));
}

TEST_F(EmulatorFrameTest, ContentEntriesHaveTheShapeTheLibraryReads) {
  // A name with a leading minus shows that it is taken as plain text and becomes the last part of
  // the path.
  Json created = create("-1234", {{"title", "x"}, {"n", 1}});
  ASSERT_TRUE(created.contains(MC_ENTRYY)) << created;
  const Json& entry = created[MC_ENTRYY];
  const Json& content = entry[MC_CONTENT];
  EXPECT_EQ(content[MC_CONTENT_DATA], (Json{{"title", "x"}, {"n", 1}}));
  EXPECT_EQ(content[MC_CONTENT_PATH], "/lumivoldcontents/-1234");
  EXPECT_TRUE(isServiceDate(content[MC_CONTENT_CREATE_DATE].get<std::string>())) << content;
  // New content has the same creation and update date. The update further down keeps the first and
  // may move the second forward.
  EXPECT_EQ(content[MC_CONTENT_UPDATE_DATE], content[MC_CONTENT_CREATE_DATE]);
  std::string site = content[MC_CONTENT_SITE].get<std::string>();
  EXPECT_FALSE(site.empty());
  EXPECT_EQ(site.find(kApiKey), std::string::npos) << "the site id must not reveal the key";
  // Content made under the API key has no user, so the site id stands as the owner name.
  // OnlyTheOwnerMayChangeContent relies on the same rule.
  EXPECT_EQ(entry[MC_OWNER][MC_OWNER_NODE_NAME], site)
      << "created under the API key: the application owns it";
  EXPECT_EQ(entry[MC_TYPE][MC_TYPE_TYPENAME], UC_CONTENT_TYPE_NAME);
  // The entry in the create reply and the one from a later read must be identical, so a client can
  // use the reply without reading again.
  EXPECT_EQ(get("/lumivoldcontents/-1234")[MC_ENTRYY], entry);

  Json updated = update("/lumivoldcontents/-1234", {{"title", "y"}});
  ASSERT_TRUE(updated.contains(MC_ENTRYY)) << updated;
  EXPECT_EQ(updated[MC_ENTRYY][MC_CONTENT][MC_CONTENT_DATA], (Json{{"title", "y"}}));
  EXPECT_EQ(updated[MC_ENTRYY][MC_CONTENT][MC_CONTENT_CREATE_DATE],
            content[MC_CONTENT_CREATE_DATE]);
  // Fixed-width UTC dates sort by time when compared as text. Equality passes because both
  // requests may land in the same millisecond.
  EXPECT_GE(updated[MC_ENTRYY][MC_CONTENT][MC_CONTENT_UPDATE_DATE].get<std::string>(),
            content[MC_CONTENT_UPDATE_DATE].get<std::string>());

  EXPECT_TRUE(remove("/lumivoldcontents/-1234").contains(MC_ENTRYY));
  EXPECT_FALSE(errorMessage(get("/lumivoldcontents/-1234")).empty());
  // A second delete is an error, not a silent success, so the caller can tell that nothing was
  // there.
  EXPECT_FALSE(errorMessage(remove("/lumivoldcontents/-1234")).empty());
}

TEST_F(EmulatorFrameTest, ActionTokensAreSingleUseAndBoundToPathActionAndApplication) {
  ASSERT_TRUE(create("existing", {{"v", 1}}).contains(MC_ENTRYY));
  std::string updateKey = keyOf(actionToken(contentPath("existing"), UC_UPDATE_ACTION_NAME));
  std::string used = keyOf(actionToken(UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME));
  // This spends the token: the create must succeed here for "a used token" to mean anything in the
  // cases below.
  ASSERT_TRUE(createWithKey(used, "first", Json::object()).contains(MC_ENTRYY));
  PalvoraClient::initWithApiKey(kOtherApiKey);
  // The token is requested for the same path and action as a valid one, so the application is the
  // only difference when it is used under kApiKey.
  std::string otherAppKey = keyOf(actionToken(UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME));
  PalvoraClient::initWithApiKey(kApiKey);
  // An empty key would be refused as well, and the case would then pass without testing the
  // binding to the application.
  ASSERT_FALSE(otherAppKey.empty());

  struct Case {
    const char* what;
    std::string key;
    std::string name;
  };
  const Case cases[] = {
      {"a used token", used, "second"},
      {"an update token", updateKey, "third"},
      {"another application's token", otherAppKey, "fourth"},
      {"a made-up token", "00112233445566778899aabbccddeeff", "fifth"},
  };
  // Each case uses a name of its own, so a null read proves that this very request stored nothing.
  for (const Case& c : cases) {
    EXPECT_FALSE(errorMessage(createWithKey(c.key, c.name, Json::object())).empty()) << c.what;
    EXPECT_TRUE(storedData(contentPath(c.name)).is_null()) << c.what;
  }

  // An existing path is refused, and the refusal keeps the token for another try.
  std::string fresh = keyOf(actionToken(UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME));
  EXPECT_FALSE(errorMessage(createWithKey(fresh, "existing", {{"v", 2}})).empty());
  EXPECT_EQ(storedData(contentPath("existing")), (Json{{"v", 1}}));
  // The key that was just refused is accepted here with a free name, so a token is spent by a
  // create that succeeds and not by each attempt.
  EXPECT_TRUE(createWithKey(fresh, "sixth", Json::object()).contains(MC_ENTRYY));

  // Tokens are asked for a known service and action only.
  EXPECT_FALSE(errorMessage(actionToken(UC_DEFAULT_PARENT_PATH, "palvora-lumivold:drop-everything"))
                   .empty());
}

TEST_F(EmulatorFrameTest, OnlyTheOwnerMayChangeContent) {
  const std::string alice = userToken("alice");
  const std::string bob = userToken("bob");
  // An empty optional stands for the API key. The table covers an owner changing their own
  // content, another user, the application on a user's content and a user on the application's
  // content.
  struct Case {
    std::optional<std::string> creator;
    std::optional<std::string> actor;
    bool allowed;
  };
  const Case cases[] = {
      {alice, alice, true},         {alice, bob, false},
      {alice, std::nullopt, false}, {std::nullopt, std::nullopt, true},
      {std::nullopt, alice, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Refused cases leave their content in place, so each one needs a new name: "owned0", "owned1"
    // and so on.
    std::string name = "owned" + std::to_string(n++);
    std::string path = contentPath(name);
    actAs(c.creator);
    Json created = create(name, {{"v", "original"}});
    ASSERT_TRUE(created.contains(MC_ENTRYY)) << created;
    // The expected owner is the user's name, or the site id from the same reply when the creator
    // was the application.
    EXPECT_EQ(created[MC_ENTRYY][MC_OWNER][MC_OWNER_NODE_NAME],
              c.creator ? (c.creator == alice ? "alice" : "bob")
                        : created[MC_ENTRYY][MC_CONTENT][MC_CONTENT_SITE].get<std::string>());

    actAs(c.actor);
    Json updated = update(path, {{"v", "changed"}});
    // For an actor who is not the owner, the refusal may come when the action token is requested
    // or when the update is sent. The lack of an entry covers both.
    EXPECT_EQ(updated.contains(MC_ENTRYY), c.allowed) << name << ": " << updated;
    // The read goes through the API key and then restores the actor's token. Without that, the
    // remove below would run as the application and the cases would test the wrong caller.
    EXPECT_EQ(storedData(path), (Json{{"v", c.allowed ? "changed" : "original"}})) << name;

    Json removed = remove(path);
    EXPECT_EQ(removed.contains(MC_ENTRYY), c.allowed) << name << ": " << removed;
    // The content is gone exactly when the delete was allowed, so a refusal that had removed it
    // anyway would fail here.
    EXPECT_EQ(storedData(path).is_null(), c.allowed) << name;
  }
  // The last case ran as alice. Going back to the API key makes the next content the application's
  // own.
  PalvoraClient::finish();
  // Applications are apart: the other key sees none of this application's content.
  ASSERT_TRUE(create("mine", Json::object()).contains(MC_ENTRYY));
  PalvoraClient::initWithApiKey(kOtherApiKey);
  EXPECT_FALSE(errorMessage(get(contentPath("mine"))).empty());
  EXPECT_FALSE(errorMessage(remove(contentPath("mine"))).empty());
  PalvoraClient::initWithApiKey(kApiKey);
  EXPECT_FALSE(storedData(contentPath("mine")).is_null());
}

TEST_F(EmulatorFrameTest, LargeRequestsWorkUpToTheLimitsAndGetClearErrorsBeyond) {
  // Content JSON travels in the query: far beyond 8 KiB of URL still works.
  Json big = {{"text", std::string(200 * 1024, 'q')}};
  // The text is 204800 bytes of a letter that needs no escaping, so the request line is about that
  // long plus the JSON and the other parameters.
  ASSERT_TRUE(create("big", big).contains(MC_ENTRYY));
  EXPECT_EQ(storedData(contentPath("big")), big);

  // (Request lines over 1 MiB are refused too, but libcurl cannot send those: the raw-socket
  // case is in the emulator's own tests.)
  Json tooLarge =
      parse(client().sendWithHttpBoddy(Bytes((16 << 20) + 1, 7), UC_SWF_URL, {}, UC_HTTP_POST));
  // The upload is 16777217 bytes, one more than 16 MiB, before the multipart framing is added. It
  // must come back as a readable error, not as a broken connection.
  EXPECT_NE(errorMessage(tooLarge).find("too large"), std::string::npos) << tooLarge;

  // The connection-level refusals leave the server serving.
  EXPECT_EQ(storedData(contentPath("big")), big);
}

TEST_F(EmulatorFrameTest, MaxUrlBytesSetsTheRequestLineLimit) {
  // The limit is set at launch, so the test needs a process of its own. It is given the same API
  // key, which lets the client go on with its current token.
  EmulatorProcess::Launch launch;
  launch.apiKeys = {kApiKey};
  launch.extraArgs = {"--max-url-bytes", "65536"};
  std::unique_ptr<EmulatorProcess> small = EmulatorProcess::launch(launch);
  PalvoraClient::setServiceBaseUrl(small->url());
  // 40960 bytes of text stay under the limit of 65536 with room for the parameters, and the 81920
  // bytes used below exceed it by themselves.
  Json fits = {{"text", std::string(40 * 1024, 'q')}};
  ASSERT_TRUE(create("fits", fits).contains(MC_ENTRYY));
  EXPECT_EQ(storedData(contentPath("fits")), fits);
  // create() first asks for an action token with a short request, which still succeeds. The create
  // request that follows is the one refused.
  Json reply = create("beyond", {{"text", std::string(80 * 1024, 'q')}});
  // The limit is reported in KiB: 65536 / 1024 = 64.
  EXPECT_EQ(errorMessage(reply), "request line too long (limit 64 KiB)") << reply;
  EXPECT_EQ(storedData(contentPath("beyond")), nullptr);
  EXPECT_EQ(small->stop(), 0);
}

TEST_F(EmulatorFrameTest, FaultsReachTheLibraryAsIOException) {
  ASSERT_TRUE(create("target", {{"v", 1}}).contains(MC_ENTRYY));
  const std::string getPath = emulatorPath(UC_GET_CONTENT_URL);
  // libcurl sends a request once more, on a new connection, when a reused connection ends
  // without a byte of reply; two armed requests make a drop or stall reach the caller either way.
  struct Case {
    const char* mode;
    int count;
    int ms;
  };
  // A truncated reply has delivered some bytes, so libcurl does not repeat the request and one
  // armed fault is enough for it.
  const Case cases[] = {{"drop", 2, 0}, {"stall", 2, 50}, {"truncate", 1, 0}};
  for (const Case& c : cases) {
    emulator().fault(getPath, c.mode, c.count, c.ms);
    std::optional<PalvoraError> error;
    std::optional<Bytes> reply = client().sendHttpGETWithUrlString(
        std::string(UC_GET_CONTENT_URL) + MC_PATH + "=" + contentPath("target"), &error);
    EXPECT_FALSE(reply) << c.mode;
    EXPECT_EQ(error, PalvoraError::createIOError()) << c.mode;
    // If the connection was new, a drop or stall has used one of its two armed requests. The other
    // would hit the read on the next line, which goes to the same path.
    emulator().clearFaults();
    EXPECT_EQ(storedData(contentPath("target")), (Json{{"v", 1}})) << c.mode;
  }
  // Faults apply to their own path only and run out after `count` requests.
  emulator().fault(emulatorPath(UC_DELETE_CONTENT_URL), "truncate", 1);
  EXPECT_EQ(storedData(contentPath("target")), (Json{{"v", 1}}));
  // The fault turns a reply into no reply at all. The same request sent again returns a body,
  // although the path does not exist, because an error from the service still reaches the caller
  // as data.
  EXPECT_FALSE(client().sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL,
                                                  {{MC_PATH, "/lumivoldcontents/none"}}));
  EXPECT_TRUE(client().sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL,
                                                 {{MC_PATH, "/lumivoldcontents/none"}}));
}

// Each line: the time, the request as received (secret values shown as "***"), the status
// and the milliseconds; --request-log-secrets shows the secrets as sent.
TEST_F(EmulatorFrameTest, RequestLogHoldsEachRequestWithItsSecretsHidden) {
  // The space, the plus sign, the quotes and the non-ASCII letter all need escaping, so the log
  // shows whether a target was decoded or rewritten before it was written.
  Params params = {{MC_PATH, "/lumivoldcontents/a b+c"}, {MC_CONTENT, R"({"k":"ü"})"}};
  client().sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL, params);
  // The expected target is built by the client's own URL function while the same token is current,
  // so it can be compared with the log character by character.
  const std::string deleteTarget =
      emulatorPath(client().URLWithBaseString(UC_DELETE_CONTENT_URL, params).c_str());
  const Bytes& photo = tinyJpeg();
  client().sendWithHttpBoddy(photo, UC_SWF_URL, {{UC_SWF_URL_PARAMS_UPLOAD_TYPE, "image_s_d"}},
                             UC_HTTP_POST);
  client().sendForOpenSocialWithUrl(UC_REST_RPC, "site.login",
                                    Json{{"email", "ann@example.test"}, {"password", "hunter2"}},
                                    UC_HTTP_POST);

  std::vector<Json> lines = requestLog();
  // Finds the first logged request whose target starts with the prefix, leaving the query free to
  // vary. It returns null when there is none.
  auto find = [&](const std::vector<Json>& in, const std::string& prefix) -> Json {
    for (const Json& line : in) {
      if (line.value("target", "").rfind(prefix, 0) == 0) return line;
    }
    return nullptr;
  };
  // The target as sent, but for the value of st.
  const std::string hiddenTarget =
      deleteTarget.substr(0, deleteTarget.find("st=") + 3) + "***" +
      deleteTarget.substr(deleteTarget.find('&', deleteTarget.find("st=")));
  // The token must really be in the URL as sent, or its absence from the log would prove nothing.
  // The expected form keeps all the rest: "st=abc&path=x" becomes "st=***&path=x".
  ASSERT_NE(deleteTarget.find("st=" + std::string(kApiKey)), std::string::npos) << deleteTarget;
  Json post = find(lines, emulatorPath(UC_DELETE_CONTENT_URL));
  ASSERT_TRUE(post.is_object());
  EXPECT_TRUE(isServiceDate(post.value("time", ""))) << post;
  ASSERT_TRUE(post["ms"].is_number()) << post;
  EXPECT_GE(post["ms"].get<double>(), 0.0);
  // Time and duration differ from run to run. With both removed, the rest is compared as a whole,
  // so an unexpected extra field would fail as well.
  post.erase("time");
  post.erase("ms");
  // The status is 400 because there is no content at that path. The body is empty because the
  // parameters of this POST travel in the query.
  EXPECT_EQ(post, (Json{{"method", "POST"},
                        {"target", hiddenTarget},
                        {"status", 400},
                        {"contentType", "application/json"},
                        {"body", ""}}));
  // The space arrives as %20 and the plus as %2B. Decoding would make them impossible to tell from
  // characters sent literally.
  EXPECT_NE(deleteTarget.find("a%20b%2Bc"), std::string::npos) << "the target is logged undecoded";

  Json upload = find(lines, emulatorPath(UC_SWF_URL));
  ASSERT_TRUE(upload.is_object());
  EXPECT_EQ(upload["method"], "POST");
  EXPECT_EQ(upload["status"], 200);
  EXPECT_EQ(upload["contentType"].get<std::string>().rfind("multipart/form-data; boundary=", 0),
            0u);
  // For an upload the log describes each part by name, type and size. The photo's bytes are left
  // out, and so is the body field that other requests have.
  EXPECT_EQ(upload["parts"], (Json::array({{{"name", "Filedata"},
                                            {"fileName", "file.jpg"},
                                            {"contentType", "image/jpeg"},
                                            {"size", photo.size()}}})));
  EXPECT_FALSE(upload.contains("body"));

  Json rpc = find(lines, emulatorPath(UC_REST_RPC));
  ASSERT_TRUE(rpc.is_object());
  const std::string body = rpc.value("body", "");
  // Masking works on the field inside the body: the password is replaced while the email next to
  // it stays readable.
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("password":"***")"), std::string::npos) << body;
  EXPECT_NE(body.find("ann@example.test"), std::string::npos) << body;
  // The login is refused, yet it is logged and masked in the same way as a request that succeeds.
  EXPECT_EQ(rpc["status"], 401);

  // The fixture's own admin calls carry the admin token and the API key in the query.
  bool sawAdmin = false;
  // These requests carry two secrets at once, so both are looked for, and the mask is checked to
  // make sure that the parameter was hidden and not dropped.
  for (const Json& line : emulator().requestLog()) {
    const std::string target = line.value("target", "");
    if (target.rfind("/admin/", 0) != 0) continue;
    sawAdmin = true;
    EXPECT_EQ(target.find(emulator().adminToken()), std::string::npos) << target;
    EXPECT_EQ(target.find(kApiKey), std::string::npos) << target;
    EXPECT_NE(target.find("adminToken=***"), std::string::npos) << target;
  }
  // Without this check a log that held no admin requests would pass, as the loop would have
  // compared nothing.
  EXPECT_TRUE(sawAdmin);

  // The log is readable by its owner only (with --request-log-secrets it holds secrets).
  struct stat info {};
  ASSERT_EQ(::stat(emulator().requestLogPath()->c_str(), &info), 0);
  // The mask 0777 removes the file type bits from the mode, leaving read and write for the owner
  // and nothing for the group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EmulatorProcess::Launch launch;
  launch.extraArgs = {"--request-log-secrets"};
  std::unique_ptr<EmulatorProcess> showing = EmulatorProcess::launch(launch);
  PalvoraClient::setServiceBaseUrl(showing->url());
  // The replies are ignored, since the log is what counts here. The target holds no host or port,
  // so the one computed for the first emulator is valid for this one.
  client().sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL, params);
  client().sendForOpenSocialWithUrl(UC_REST_RPC, "site.login",
                                    Json{{"email", "ann@example.test"}, {"password", "hunter2"}},
                                    UC_HTTP_POST);
  std::vector<Json> shown = showing->requestLog();
  EXPECT_EQ(find(shown, emulatorPath(UC_DELETE_CONTENT_URL)).value("target", ""), deleteTarget);
  EXPECT_NE(
      find(shown, emulatorPath(UC_REST_RPC)).value("body", "").find(R"("password":"hunter2")"),
      std::string::npos);
}

TEST_F(EmulatorFrameTest, PhotoAddressesServeTheUploadedBytes) {
  Json entry = parse(
      client().sendWithUrl(UC_UPLOAD_URL,
                           {{UC_UPLOAD_URL_PARAMS_CONTENT_PATH, contentPath("p")},
                            {UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, UC_PALVORA_DOMAIN}},
                           UC_HTTP_GET, false));
  ASSERT_TRUE(entry[UC_ALBUM_LIST].is_array()) << entry;
  // A photo is stored in steps: the upload entry names an album, the upload returns a key, and the
  // save joins the two. The first album's path is kept for both save attempts.
  std::string album = entry[UC_ALBUM_LIST][0][MC_CONTENT][MC_PATH];
  EXPECT_EQ(entry[UC_DOMAIN], UC_PALVORA_DOMAIN);

  // What does not decode as an image is refused, and nothing is stored.
  const Bytes notAnImage = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g', 0, 255};
  Json refused = parse(client().sendWithHttpBoddy(notAnImage, UC_SWF_URL, {}, UC_HTTP_POST));
  EXPECT_EQ(refused.value(UC_UPLOAD_KEY, ""), "") << refused;
  EXPECT_NE(errorMessage(refused).find("not a JPEG"), std::string::npos) << refused;

  // A JPEG no larger than the smallest size: every size is the bytes as uploaded.
  const Bytes& bytes = tinyJpeg();
  Json uploaded = parse(client().sendWithHttpBoddy(bytes, UC_SWF_URL, {}, UC_HTTP_POST));
  std::string uploadKey = uploaded.value(UC_UPLOAD_KEY, "");
  ASSERT_FALSE(uploadKey.empty()) << uploaded;

  // The upload belongs to its uploader: another owner cannot save it.
  actAs(userToken("mallory"));
  Json stolen =
      parse(client().sendWithUrl(UC_SAVE_PHOTO_URL,
                                 {{UC_SAVE_PHOTO_URL_PARAMS_ALBUM, album},
                                  {UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, uploadKey}},
                                 UC_HTTP_GET, false));
  EXPECT_FALSE(errorMessage(stolen).empty());
  // The photo was uploaded under the API key, so the client has to act as the application again to
  // save it.
  actAs(std::nullopt);

  Json saved =
      parse(client().sendWithUrl(UC_SAVE_PHOTO_URL,
                                 {{UC_SAVE_PHOTO_URL_PARAMS_ALBUM, album},
                                  {UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, uploadKey},
                                  {UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN, emulator().url() + "/cdn"}},
                                 UC_HTTP_GET, false));
  std::string base =
      saved[MC_PALVORA_MEDIA_PHOTO][MC_PALVORA_MEDIA_CONTENT][MC_PALVORA_MEDIA_DATA].value(
          MC_PALVORA_MEDIA_THUMBNAIL_URL, "");
  // The address names the host the request came to.
  ASSERT_EQ(base.rfind(emulator().url() + "/cdn/photos/", 0), 0u) << saved;
  // The address in the reply carries no size, and each size is reached by adding a suffix to it.
  // Fetching uses no token, so a stored address is enough to show the photo.
  for (const char* size : {"/org", "/thumbnail", "/small", "/medium", "/large"}) {
    EXPECT_EQ(fetch(base + size), bytes) << size;
  }
  // An unknown size gets no 200 reply instead of falling back to some other size.
  EXPECT_FALSE(fetch(base + "/huge"));
  // The upload key was used up by the save.
  EXPECT_FALSE(errorMessage(parse(client().sendWithUrl(
                                UC_SAVE_PHOTO_URL,
                                {{UC_SAVE_PHOTO_URL_PARAMS_ALBUM, album},
                                 {UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, uploadKey}},
                                UC_HTTP_GET, false)))
                   .empty());
}

TEST_F(EmulatorFrameTest, ResetClearsOneApplicationOnly) {
  // The session is made before the reset so that the last check can tell whether the reset removed
  // it.
  const std::string alice = userToken("alice");
  ASSERT_TRUE(create("mine", Json::object()).contains(MC_ENTRYY));
  PalvoraClient::initWithApiKey(kOtherApiKey);
  ASSERT_TRUE(create("theirs", Json::object()).contains(MC_ENTRYY));

  emulator().reset(kApiKey);

  // The other application's key is still current here, so this reads its content before the client
  // switches back.
  EXPECT_FALSE(storedData(contentPath("theirs")).is_null());
  PalvoraClient::initWithApiKey(kApiKey);
  EXPECT_TRUE(storedData(contentPath("mine")).is_null());
  actAs(alice);
  // The exact message matters: a reset that cleared content but kept sessions would also give an
  // error here, though about the missing path.
  EXPECT_EQ(errorMessage(get(contentPath("mine"))), "unknown security token")
      << "sessions are data too";
}

TEST_F(EmulatorFrameTest, DataDirectoryKeepsContentAcrossRestartsAndSigtermStopsCleanly) {
  // Declared before both processes, the directory is destroyed after them and outlives each one
  // that writes to it.
  TempDir data;
  auto start = [&] {
    EmulatorProcess::Launch launch;
    launch.apiKeys = {kApiKey};
    launch.requestLog = false;
    // Memory mode has to be off, because the emulator rejects --memory together with --data, as
    // the exec test below shows.
    launch.inMemory = false;
    launch.extraArgs = {"--data", data.path().string(), "--latency", "1"};
    return EmulatorProcess::launch(launch);
  };
  std::unique_ptr<EmulatorProcess> first = start();
  PalvoraClient::setServiceBaseUrl(first->url());
  ASSERT_TRUE(create("durable", {{"v", "kept"}}).contains(MC_ENTRYY));
  // The first process must have ended before the second opens the same directory. Its status also
  // shows that the signal was handled, since a process killed by it would not report 0.
  EXPECT_EQ(first->stop(), 0) << "SIGTERM ends the emulator with status 0";

  std::unique_ptr<EmulatorProcess> second = start();
  // The second process may listen on another port, so the client has to be pointed at it before
  // reading.
  PalvoraClient::setServiceBaseUrl(second->url());
  EXPECT_EQ(storedData(contentPath("durable")), (Json{{"v", "kept"}}));
  EXPECT_EQ(second->stop(), 0);
}

// Runs a program to its end; its exit status (128+N for a signal).
int run(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is a by-value parameter and so stays alive
  // and writable until the call returns. The closing null is how the child finds the end of the
  // list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn() takes a path and does not search PATH, so callers give full paths. It reports
  // failure through its return value, and -1 cannot be mistaken for an exit status.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait with EINTR while the child is still running. Giving up then
  // would lose its status and leave it unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // WEXITSTATUS is meaningful only after a normal exit. For a signal the shell's convention is
  // used, so SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a port without a listener refuses at once, so this answers quickly and needs no
  // timeout.
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A plain TEST is used because exec starts an emulator of its own; no fixture or client takes
// part.
TEST(EmulatorExecTest, RunsTheCommandAgainstTheReadyEmulatorAndPassesOnItsStatus) {
  TempDir dir;
  const std::string out = (dir.path() / "out").string();
  // The command asks for /health over bash's /dev/tcp, then records what it was given.
  const std::string script =
      "port=${PALVORA_EMULATOR_URL##*:}; exec 3<>/dev/tcp/127.0.0.1/$port || exit 90;"
      "printf 'GET /health HTTP/1.0\\r\\n\\r\\n' >&3; health=$(cat <&3 | tail -n 1);"
      "printf '%s\\n%s\\n%s\\n%s\\n' \"$PALVORA_EMULATOR_URL\" \"$PALVORA_API_KEY\" \"$health\" "
      "\"$PALVORA_ADMIN_TOKEN\" > " +
      out + "; exit 7";
  // The script cuts the port out of the URL by dropping all up to the last colon, and HTTP/1.0
  // lets cat end when the server closes the connection. Its status 7 must come out of exec
  // unchanged; 90 would mean that the emulator was not ready when the command started.
  EXPECT_EQ(run({PALVORA_EMULATOR_PATH, "exec", "--memory", "--port", "0", "--api-key", "exec-key",
                 "--admin-token", "exec-admin", "--", "/bin/bash", "-c", script}),
            7);
  std::ifstream in(out);
  std::string url, key, health, admin;
  std::getline(in, url);
  std::getline(in, key);
  std::getline(in, health);
  std::getline(in, admin);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(key, "exec-key");
  EXPECT_EQ(health, R"({"status":"ok"})");
  EXPECT_EQ(admin, "exec-admin");
  // atoi() gives 0 for text that is not a number, which the next line rejects. Otherwise the check
  // for a closed port could pass on a port that never existed.
  int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  ASSERT_GT(port, 0);
  EXPECT_FALSE(acceptsConnections(port)) << "the emulator stops with the command";

  // exec follows the shell's statuses: 127 for a command that cannot be found and 128 + 15 = 143
  // for one ended by SIGTERM. A wrong command line, such as exec without a command or --memory
  // with --data, gives 2.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{PALVORA_EMULATOR_PATH, "exec", "--memory", "--port", "0", "--", "/nonexistent/command"},
       127},
      {{PALVORA_EMULATOR_PATH, "exec", "--memory", "--port", "0", "--", "/bin/bash", "-c",
        "kill -TERM $$"},
       128 + SIGTERM},
      {{PALVORA_EMULATOR_PATH, "exec", "--memory"}, 2},
      {{PALVORA_EMULATOR_PATH, "--memory", "--data", dir.path().string()}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.status) << c.args.back();

  // Without --api-key a random demo key is made; with --data it is kept for the next start.
  const std::string data = (dir.path() / "data").string();
  const std::string keys = (dir.path() / "keys").string();
  // Both runs share the data directory and append their key to one file, so the file ends up with
  // one line for each start.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run({PALVORA_EMULATOR_PATH, "exec", "--data", data, "--port", "0", "--", "/bin/bash",
                   "-c", "echo \"$PALVORA_API_KEY\" >> " + keys}),
              0);
  }
  std::ifstream keyLines(keys);
  std::string firstKey, secondKey;
  std::getline(keyLines, firstKey);
  std::getline(keyLines, secondKey);
  EXPECT_EQ(firstKey.rfind("demo-", 0), 0u) << firstKey;
  // The prefix "demo-" is 5 characters and at least 32 must follow, so a key is 37 characters or
  // longer.
  EXPECT_GE(firstKey.size(), 5u + 32u);
  // Equal lines show that the second start read the stored key. Two random keys of this length
  // would not match by chance.
  EXPECT_EQ(firstKey, secondKey);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "data" / "demo-api-key").c_str(), &info), 0);
  // The stored key gives access to the application's data, so its file is readable and writable by
  // its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace palvora::testing
