// The emulator as a shared server, against the running binary: admin access with and without
// the admin token, session expiry and the end of other sessions, sign-in throttling for
// known and unknown addresses alike (one by one and sent at once, and what an attempt costs),
// empty passwords, the --strict account rules with addresses and passwords in NFC and NFD,
// and the request log's mode. Waits for expiry move the emulator's clock (POST /admin/clock)
// instead of sleeping.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/Emulator.h"

namespace palvora::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = kIntegrationApiKey;

// "josé" with é composed (NFC) and decomposed (e + U+0301, NFD), and in capitals.
const std::string kNfc = "jos\xC3\xA9";
// Each escape ends its literal because a C++ hex escape takes in every hex digit that follows it.
// The tests therefore add the domain as a separate string.
const std::string kNfd = "jose\xCC\x81";
const std::string kUpperNfc = "JOS\xC3\x89";

// Percent-encodes byte by byte, with no knowledge of UTF-8, so the exact form of a text survives
// the trip: the composed é goes out as %C3%A9 and the decomposed one as e%CC%81. Invalid UTF-8 and
// CR LF pass the same way without breaking the request line.
std::string escaped(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, and a negative c >>
  // 4 would index before the table. For 0xC3 the two digits are hex[12] and hex[3], giving %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A status of 0 means that no HTTP response arrived at all, and retryAfter is empty when the
// header was absent.
struct Reply {
  int status = 0;
  Json body;
  std::string retryAfter;
};

// One emulator process with its own flags, and the calls these tests make to it.
class Server {
 public:
  // The data directory is added after the caller's own flags. It does not switch off inMemory by
  // itself, so a test that wants data on disk passes false as well.
  explicit Server(std::vector<std::string> flags, bool inMemory = true,
                  std::optional<std::filesystem::path> data = std::nullopt) {
    EmulatorProcess::Launch launch;
    launch.extraArgs = std::move(flags);
    launch.inMemory = inMemory;
    if (data) {
      launch.extraArgs.push_back("--data");
      launch.extraArgs.push_back(data->string());
    }
    process_ = EmulatorProcess::launch(launch);
    std::string hostPort = process_->url().substr(std::string("http://").size());
    port_ = std::stoi(hostPort.substr(hostPort.find(':') + 1));
  }

  EmulatorProcess& process() { return *process_; }

  // Sends the parameters in the query string and the body as JSON, over a new client for each
  // call. Only values are escaped, so the parameter names must already be fit for a URL.
  Reply post(const std::string& path, const std::map<std::string, std::string>& params,
             const std::string& body = "", const httplib::Headers& headers = {}) {
    std::string target = path;
    char separator = '?';
    for (const auto& [key, value] : params) {
      target += separator + key + "=" + escaped(value);
      separator = '&';
    }
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    auto result = client.Post(target.c_str(), headers, body, "application/json");
    Reply reply;
    // The default reply, with status 0, matches none of the statuses the tests expect, so a lost
    // connection shows up as a failed check and not as a crash.
    if (!result) return reply;
    reply.status = result->status;
    // With exceptions turned off, a body that is not JSON becomes a discarded value, for which
    // is_object() and contains() are both false.
    reply.body = Json::parse(result->body, nullptr, false);
    reply.retryAfter = result->get_header_value("Retry-After");
    return reply;
  }

  // The fixed fields are written last and win over the same names in extra. A password of nullopt
  // leaves the parameter out, while "" sends it empty, which is a different request.
  Reply registerUser(const std::string& email, const std::optional<std::string>& password,
                     std::map<std::string, std::string> extra = {}) {
    extra[MC_PALVORA_USER_SECURITY_TOKEN] = kKey;
    extra[MC_PALVORA_USER_NICKNAME] = "nick";
    extra[MC_PALVORA_USER_EMAIL] = email;
    if (password) extra[MC_PALVORA_USER_PASSWORD] = *password;
    return post(emulatorPath(UC_REST_REGISTER_USER_URL), extra);
  }

  // The API key goes in the query and the credentials in the JSON body. dump() throws on invalid
  // UTF-8, so addresses and passwords given here must be valid, unlike those given to
  // registerUser.
  Reply signIn(const std::string& email, const std::string& password) {
    Json call = {
        {"method", MC_REST_LOGIN_USER},
        {"params", {{MC_PALVORA_USER_EMAIL, email}, {MC_PALVORA_USER_PASSWORD, password}}}};
    return post(emulatorPath(UC_REST_RPC), {{MC_PALVORA_USER_SECURITY_TOKEN, kKey}}, call.dump());
  }

  // The security token of a successful sign-in, or "".
  std::string tokenOf(const Reply& reply) {
    if (reply.status != 200 || !reply.body.is_object()) return "";
    return reply.body[MC_CONTENT_DATA].value(MC_PALVORA_USER_SECURITY_TOKEN, "");
  }

  // The token may be a user's session token or the API key; the tests rely on the emulator
  // treating the two differently.
  Reply changeAccount(const std::string& token, const std::string& email,
                      std::map<std::string, std::string> fields) {
    fields[MC_PALVORA_USER_SECURITY_TOKEN] = token;
    fields[MC_PALVORA_USER_EMAIL] = email;
    return post(emulatorPath(UC_REST_PEOPLE_ACCOUNT_UPDATE), fields);
  }

  // Whether a user token still opens an authenticated endpoint.
  bool tokenWorks(const std::string& token) {
    // Anything but 200 counts as not working, including a request that got no response, so a false
    // result is only meaningful while the server is running.
    return post(emulatorPath(UC_SEARCH_CONTENT_URL), {{MC_PALVORA_USER_SECURITY_TOKEN, token}})
               .status == 200;
  }

  // Moves the emulator's clock forward by `ms` milliseconds.
  void advanceClock(std::int64_t ms) {
    Json reply = process_->admin("clock", {{"advanceMs", std::to_string(ms)}}, kKey);
    ASSERT_TRUE(reply.is_object() && reply.value("advancedMs", 0LL) == ms) << reply.dump();
  }

 private:
  std::unique_ptr<EmulatorProcess> process_;
  int port_ = 0;
};

TEST(EmulatorSharingTest, AdminCallsNeedTheAdminTokenAsWellAsTheKey) {
  Server server({"--admin-token", "the-admin-token"});
  const struct {
    const char* name;
    std::map<std::string, std::string> params;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no admin token", {{"apiKey", kKey}}, {}, 401},
      {"a wrong admin token", {{"apiKey", kKey}, {"adminToken", "guess"}}, {}, 401},
      {"a wrong bearer token", {{"apiKey", kKey}}, {{"Authorization", "Bearer guess"}}, 401},
      {"the token but no API key", {{"adminToken", "the-admin-token"}}, {}, 401},
      {"the token as a parameter", {{"apiKey", kKey}, {"adminToken", "the-admin-token"}}, {}, 200},
      {"the token as a bearer",
       {{"apiKey", kKey}},
       {{"Authorization", "Bearer the-admin-token"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs against both paths, so a check made on only one of the admin endpoints would
    // be noticed.
    for (const char* path : {"/admin/users", "/admin/push/sends"}) {
      Reply reply = server.post(path, c.params, "", c.headers);
      EXPECT_EQ(reply.status, c.status) << path << " " << reply.body;
      if (c.status == 401) {
        EXPECT_FALSE(reply.body.contains("securityToken")) << reply.body;
      }
    }
  }
}

TEST(EmulatorSharingTest, TheAdminTokenIsMadeAtStartAndKeptWithTheData) {
  TempDir dir;
  std::string first;
  // Both rounds use the same directory, and the process object of the first is destroyed at the
  // end of its iteration, before the second launch.
  for (int round = 0; round < 2; ++round) {
    EmulatorProcess::Launch launch;
    launch.inMemory = false;
    launch.extraArgs = {"--data", dir.path().string()};
    launch.passAdminToken = false;  // the emulator makes one and keeps it with the data
    auto process = EmulatorProcess::launch(launch);
    std::ifstream in(dir.path() / "admin-token");
    std::string kept;
    std::getline(in, kept);
    // A missing or empty file leaves the string empty, so this also checks that the file is there
    // once launch() has returned.
    ASSERT_FALSE(kept.empty());
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "admin-token").c_str(), &info), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
    // the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (round == 0) first = kept;
    // In round 0 this compares the token with itself; the check has force in round 1.
    EXPECT_EQ(kept, first) << "the same token after a restart";
    EXPECT_TRUE(process->admin("users", {{"adminToken", kept}}, kKey).contains("securityToken"));
    // The API key is right here, so the refusal can only come from the admin token.
    EXPECT_FALSE(process->admin("users", {{"adminToken", "x"}}, kKey).contains("securityToken"));
  }
}

TEST(EmulatorSharingTest, TokensExpireAndAPasswordChangeEndsTheOtherSessions) {
  Server server({});
  ASSERT_EQ(server.registerUser("ann@example.com", "first").status, 200);
  std::string a = server.tokenOf(server.signIn("ann@example.com", "first"));
  std::string b = server.tokenOf(server.signIn("ann@example.com", "first"));
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(server.tokenWorks(a));
  ASSERT_TRUE(server.tokenWorks(b));

  Reply changed =
      server.changeAccount(a, "ann@example.com", {{MC_PALVORA_USER_PASSWORD, "second"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(server.tokenWorks(a)) << "the session that changed the password goes on";
  EXPECT_FALSE(server.tokenWorks(b)) << "every other session ends";
  EXPECT_EQ(server.signIn("ann@example.com", "first").status, 401);
  std::string c = server.tokenOf(server.signIn("ann@example.com", "second"));
  ASSERT_FALSE(c.empty());

  // Under the API key every session of the account ends.
  changed = server.changeAccount(kKey, "ann@example.com", {{MC_PALVORA_USER_PASSWORD, "third"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(server.tokenWorks(a));
  EXPECT_FALSE(server.tokenWorks(c));

  // A token ends its lifetime after sign-in (the sign-in's own time has passed already, so 4 s
  // later it is between 4 and 5 s old).
  Server brief({"--session-ttl", "5"});
  ASSERT_EQ(brief.registerUser("bob@example.com", "pw").status, 200);
  std::string d = brief.tokenOf(brief.signIn("bob@example.com", "pw"));
  ASSERT_TRUE(brief.tokenWorks(d));
  brief.advanceClock(4000);
  EXPECT_TRUE(brief.tokenWorks(d));
  brief.advanceClock(1000);
  EXPECT_FALSE(brief.tokenWorks(d));
  std::string e = brief.tokenOf(brief.signIn("bob@example.com", "pw"));
  EXPECT_TRUE(brief.tokenWorks(e)) << "a new sign-in starts a new lifetime";
}

TEST(EmulatorSharingTest, TheClockMovesOnlyForwardAndWithinBounds) {
  Server server({});
  for (const char* bad : {"", "0", "-5", "1.5", "x", "31622400001", "99999999999999"}) {
    Json reply = server.process().admin("clock", {{"advanceMs", bad}}, kKey);
    EXPECT_TRUE(reply.is_object() && reply.contains("error")) << bad << ": " << reply.dump();
  }
  Json moved = server.process().admin("clock", {{"advanceMs", "31622400000"}}, kKey);
  EXPECT_EQ(moved.value("advancedMs", 0LL), 31622400000LL) << moved.dump();
}

TEST(EmulatorSharingTest, FailedSignInsAreThrottledForKnownAndUnknownAddressesAlike) {
  Server server({});
  ASSERT_EQ(server.registerUser("known@example.com", "right").status, 200);
  for (const char* address : {"known@example.com", "unknown@example.com"}) {
    SCOPED_TRACE(address);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(server.signIn(address, "wrong").status, 401);
    // Locked now: even the right password waits, and says for how long.
    Reply locked = server.signIn(address, "right");
    EXPECT_EQ(locked.status, 429) << locked.body;
    ASSERT_FALSE(locked.retryAfter.empty());
    EXPECT_GE(std::stoi(locked.retryAfter), 1);
    // Another spelling of the address is the same address.
    std::string upper = address;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(server.signIn(upper, "right").status, 429);

    server.advanceClock(std::stoll(locked.retryAfter) * 1000);
    if (std::string(address) == "known@example.com") {
      // A success clears the count: the next failure is a plain refusal again.
      EXPECT_EQ(server.signIn(address, "right").status, 200);
      EXPECT_EQ(server.signIn(address, "wrong").status, 401);
      EXPECT_EQ(server.signIn(address, "right").status, 200);
    } else {
      // One more failure doubles the wait.
      EXPECT_EQ(server.signIn(address, "wrong").status, 401);
      Reply again = server.signIn(address, "wrong");
      EXPECT_EQ(again.status, 429);
      EXPECT_GT(std::stoi(again.retryAfter), std::stoi(locked.retryAfter));
    }
  }
}

TEST(EmulatorSharingTest, GuessesSentAtOnceAreCheckedNoMoreOftenThanOneByOne) {
  Server server({});
  ASSERT_EQ(server.registerUser("known@example.com", "right").status, 200);
  // Each guess on its own connection, all let go together: the throttle counts each one before
  // its password is checked, so only the first five are checked (401) and the rest wait (429).
  constexpr int kGuesses = 12;
  std::vector<int> statuses(kGuesses);
  std::atomic<int> ready{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kGuesses) std::this_thread::yield();
      statuses[i] = server.signIn("known@example.com", "guess-" + std::to_string(i)).status;
    });
  }
  for (std::thread& t : guessers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 5);
  EXPECT_EQ(server.signIn("known@example.com", "right").status, 429) << "locked now";
}

TEST(EmulatorSharingTest, AnUnknownAddressCostsAsMuchAsAWrongPassword) {
  Server server({});
  ASSERT_EQ(server.registerUser("known@example.com", "right").status, 200);
  // Times three failed sign-ins and returns the middle one, so a single slow call does not count:
  // 90, 100 and 400 ms give 100. Three stays below the five failures that bring a lock, whose 429
  // would not measure a password check.
  auto median = [&](const std::string& address) {
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      EXPECT_EQ(server.signIn(address, "wrong").status, 401);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[1];
  };
  double known = median("known@example.com");
  double unknown = median("nobody@example.com");
  // The two checks together bound the ratio on both sides: with 100 ms for the known address, the
  // unknown one must take more than about 33 ms and less than 300 ms.
  EXPECT_LT(known, unknown * 3) << known << " ms against " << unknown << " ms";
  EXPECT_LT(unknown, known * 3) << unknown << " ms against " << known << " ms";
}

TEST(EmulatorSharingTest, EmptyPasswordsAreRefused) {
  Server server({});
  EXPECT_EQ(server.registerUser("a@example.com", "").status, 400);
  EXPECT_EQ(server.signIn("a@example.com", "").status, 401) << "no password-less account was made";
  // The same address is used again on purpose: a 200 here shows that the refused registration left
  // nothing behind.
  ASSERT_EQ(server.registerUser("a@example.com", "pw").status, 200);
  // This mode accepts account changes under the API key, so the 400 is for the empty password. The
  // sign-in that follows shows that the old password was kept.
  EXPECT_EQ(server.changeAccount(kKey, "a@example.com", {{MC_PALVORA_USER_PASSWORD, ""}}).status,
            400);
  EXPECT_EQ(server.signIn("a@example.com", "pw").status, 200);
}

TEST(EmulatorSharingTest, StrictModeValidatesAndFoldsAddressesAndNormalisesPasswords) {
  Server server({"--strict"});
  const struct {
    const char* name;
    std::string email;
  } invalid[] = {
      {"no @", "ann.example.com"},
      {"two @", "ann@x@example.com"},
      {"a space", "ann smith@example.com"},
      {"CR LF", "ann@example.com\r\nBcc: x@example.com"},
      {"a no-break space", "ann\xC2\xA0@example.com"},
      {"255 bytes", std::string(243, 'a') + "@example.com"},
      {"not UTF-8", "ann\xFF@example.com"},
  };
  // The password is acceptable in every case, which leaves the address as the reason for the 400.
  for (const auto& c : invalid) {
    EXPECT_EQ(server.registerUser(c.email, "pw").status, 400) << c.name;
  }
  // "@example.com" is 12 bytes, so 242 letters make 254 and the 243 in the table make 255, one too
  // many.
  EXPECT_EQ(server.registerUser(std::string(242, 'a') + "@example.com", "pw").status, 200)
      << "254 bytes are allowed";

  // One account, whatever the form of its address; the password's form does not matter.
  ASSERT_EQ(server.registerUser(kNfc + "@example.com", "pass" + kNfd).status, 200);
  EXPECT_EQ(server.registerUser(kNfd + "@example.com", "pw").status, 409);
  EXPECT_EQ(server.registerUser(kUpperNfc + "@EXAMPLE.COM", "pw").status, 409);
  for (const std::string& form : {kNfc, kNfd, kUpperNfc}) {
    for (const std::string& password : {"pass" + kNfc, "pass" + kNfd}) {
      EXPECT_EQ(server.signIn(form + "@example.com", password).status, 200);
    }
  }

  // Account changes need the account's own token; social ids come only from social sign-in.
  EXPECT_EQ(
      server.changeAccount(kKey, kNfc + "@example.com", {{MC_PALVORA_USER_PASSWORD, "x"}}).status,
      403);
  // The account was registered with the composed address and the decomposed password; this sign-in
  // uses the opposite form of each.
  std::string own = server.tokenOf(server.signIn(kNfd + "@example.com", "pass" + kNfc));
  EXPECT_EQ(
      server.changeAccount(own, kNfd + "@example.com", {{MC_PALVORA_USER_PASSWORD, "new"}}).status,
      200);
  // The password was changed under the decomposed address and is used here under the composed one,
  // so both must lead to the same account.
  EXPECT_EQ(server.signIn(kNfc + "@example.com", "new").status, 200);
  // The address is new and the password valid, so the social id is what gets refused.
  EXPECT_EQ(
      server.registerUser("fb@example.com", "pw", {{MC_PALVORA_USER_FACEBOOK_ID, "1234"}}).status,
      400);
}

TEST(EmulatorSharingTest, AccountsMadeBeforeStrictModeKeepSigningIn) {
  TempDir dir;
  {
    // The default mode compares addresses as the service does: these are two accounts, and
    // the password was hashed as sent (decomposed).
    Server lenient({}, false, dir.path());
    // The surrounding block destroys this server before the strict one is launched on the same
    // directory.
    ASSERT_EQ(lenient.registerUser(kNfc + "@example.com", "one" + kNfd).status, 200);
    ASSERT_EQ(lenient.registerUser(kNfd + "@example.com", "two").status, 200);
  }
  Server strict({"--strict"}, false, dir.path());
  EXPECT_EQ(strict.signIn(kNfc + "@example.com", "one" + kNfd).status, 200)
      << "a digest of the non-normalised password still verifies";
  // The two accounts have different passwords, so both sign-ins succeed only if each spelling
  // still finds its own account and folding does not merge them.
  EXPECT_EQ(strict.signIn(kNfd + "@example.com", "two").status, 200);
  // No account has this capital spelling, so the 409 comes from folding it onto an existing
  // address.
  EXPECT_EQ(strict.registerUser(kUpperNfc + "@example.com", "pw").status, 409);
}

TEST(EmulatorSharingTest, AnExistingRequestLogIsResetToOwnerOnly) {
  TempDir dir;
  // The file is made and its mode set explicitly before the launch, so the result does not depend
  // on the umask and the emulator finds a log that others can read.
  const std::filesystem::path log = dir.path() / "existing.jsonl";
  { std::ofstream(log) << ""; }
  ::chmod(log.c_str(), 0644);
  Server server({"--request-log", log.string()});
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace palvora::testing
