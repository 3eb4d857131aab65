// Bounded work in the emulator: the free-text search's case folding and matching (against a
// plain reference), the per-request work budget at its edge over HTTP, work abandoned when the
// client goes, a stop with requests in flight (a write is answered and kept, or not done),
// 408 for a request cut by its deadline, the per-address connection limit, parameters the
// protocol does not allow, and the page numbering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Protocol.h"
#include "base/RequestWork.h"
#include "frame/Emulator.h"
#include "query/Condition.h"
#include "stores/Store.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;

constexpr const char* kKey = "bounded-work-key";

Options testOptions() {
  Options options;
  options.port = 0;
  options.apiKeys = {kKey};
  return options;
}

// Every byte but the unreserved ones as %XX.
std::string escaped(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "?st=KEY&name=value..." with every value escaped.
std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = std::string("?st=") + kKey;
  for (const auto& [name, value] : params) out += "&" + escaped(name) + "=" + escaped(value);
  return out;
}

// A loopback TCP connection from `from` (an address of 127.0.0.0/8), or -1.
int connectFrom(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the peer sends until it closes (or 20 s pass).
std::string readAll(int fd) {
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// Sends `request` on a new connection (closing the sending side after it with `halfClose`)
// and reads until the server closes.
std::string roundTrip(int port, const std::string& request, bool halfClose = false) {
  int fd = connectFrom(port);
  if (fd < 0) return "connect failed";
  sendAll(fd, request);
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string reply = readAll(fd);
  ::close(fd);
  return reply;
}

std::string post(const std::string& target) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

int statusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

Json bodyOf(const std::string& reply) {
  std::size_t start = reply.find("\r\n\r\n");
  if (start == std::string::npos) return Json();
  return Json::parse(reply.substr(start + 4), nullptr, false);
}

std::string messageOf(const std::string& reply) {
  Json body = bodyOf(reply);
  if (!body.is_object() || !body.contains("error")) return "";
  return body["error"].value("message", "");
}

std::string searchTarget(const std::vector<std::pair<std::string, std::string>>& params) {
  return endpointPath(UC_SEARCH_CONTENT_URL) + query(params);
}

// Stores an object of the application directly (no HTTP: large values cost no URL).
void seed(Emulator& emulator, const std::string& name, const Json& data) {
  const App& app = emulator.apps().front();
  ASSERT_TRUE(emulator.content().insert(app.site, std::string(UC_DEFAULT_PARENT_PATH) + "/" + name,
                                        UC_CONTENT_TYPE_NAME, data, app.site, false, nowMs()));
}

std::vector<Json> logLines(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// --- the free-text search ------------------------------------------------------------------

TEST(TextSearchFoldingTest, FoldsCaseOneCodePointForOneAndKeepsOtherBytesApart) {
  struct Case {
    const char* what;
    std::string value;
    std::string search;
    bool found;
  };
  const Case cases[] = {
      {"ASCII letters", "Deep Note", "dEEP n", true},
      {"the Kelvin sign is a K", "5 \u212a", "5 k", true},
      {"the long s is an s", "Me\u017f\u017fage", "MESSAGE", true},
      {"capital sharp s folds to sharp s", "STRA\u1e9eE", "stra\u00dfe", true},
      {"sharp s is not ss (simple folding)", "stra\u00dfe", "STRASSE", false},
      {"final sigma is a sigma", "\u03a3\u039f\u03a6\u039f\u03a3", "\u03c3\u03bf\u03c6\u03bf\u03c2",
       true},
      {"Cyrillic", "\u041c\u041e\u0421\u041a\u0412\u0410", "\u043c\u043e\u0441\u043a\u0432\u0430",
       true},
      {"dotless i stays itself", "\u0131", "i", false},
      {"dotted capital I stays itself", "\u0130", "i", false},
      {"a stray byte matches itself",
       "a\xff"
       "b",
       "\xff"
       "B",
       true},
      {"a stray byte matches no other",
       "a\xff"
       "b",
       "\xfe"
       "b",
       false},
      {"a stray lead byte is no character",
       "\xc3"
       "A",
       "\xc3"
       "a",
       true},
      {"overlong forms are stray bytes", "\xc0\xae", ".", false},
      {"the empty text is in every text", "", "", true},
      {"nothing is in the empty text", "", "a", false},
  };
  for (const Case& c : cases) {
    std::optional<TextSearch> search = TextSearch::compile(c.search);
    ASSERT_TRUE(search) << c.what;
    EXPECT_EQ(search->contains(c.value), c.found) << c.what;
  }
}

// The matcher against a plain search of the folded texts, over texts made of few letters
// (many partial matches, where resuming after a mismatch goes wrong first).
TEST(TextSearchFoldingTest, AgreesWithAPlainSearchOverRepetitiveTexts) {
  std::mt19937 random(29);
  auto text = [&](std::size_t most) {
    static const char kLetters[] = {'a', 'b', 'A', 'B', 'c'};
    std::string out(random() % (most + 1), 'a');
    for (char& c : out) c = kLetters[random() % 5];
    return out;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string needle = text(7);
    const std::string haystack = text(40);
    std::optional<TextSearch> search = TextSearch::compile(needle);
    ASSERT_TRUE(search);
    ASSERT_EQ(search->contains(haystack), lower(haystack).find(lower(needle)) != std::string::npos)
        << "'" << needle << "' in '" << haystack << "'";
  }
}

TEST(RequestWorkTest, AChargeUpToTheLimitPassesAndOneByteMoreIsRefusedUncounted) {
  RequestWork work(1000, {}, nullptr);
  work.charge(999);
  work.charge(1);
  EXPECT_THROW(work.charge(1), WorkLimitExceeded);
  EXPECT_EQ(work.used(), 1000u);
  std::atomic<bool> stopping{true};
  RequestWork stopped(1000, {}, &stopping);
  EXPECT_THROW(stopped.charge(0), WorkAbandoned);
  // The client is asked once per kProbeBytes, not at every charge.
  int asked = 0;
  RequestWork probed(
      RequestWork::kProbeBytes * 4, [&] { return ++asked > 1; }, nullptr);
  probed.charge(RequestWork::kProbeBytes - 1);
  EXPECT_EQ(asked, 0);
  probed.charge(1);
  EXPECT_EQ(asked, 1);
  EXPECT_THROW(probed.charge(RequestWork::kProbeBytes), WorkAbandoned);
  // Outside a request charges cost nothing; inside one they reach its work.
  chargeWork(std::uint64_t{1} << 40);
  RequestWork current(10, {}, nullptr);
  RequestWork::Scope scope(current);
  chargeWork(10);
  EXPECT_THROW(chargeWork(1), WorkLimitExceeded);
}

// What the searches charge: a condition 64 bytes per object tested, a $regex each text's bytes
// times 1 + 4 x its program, the free text each text's bytes (whether it matches or not).
TEST(RequestWorkTest, SearchesChargeWhatTheyLookAt) {
  const Json data = {{"t", std::string(100, 'a')}, {"n", 1}};
  auto used = [&](const std::function<void()>& search) {
    RequestWork work(std::uint64_t{1} << 30, {}, nullptr);
    RequestWork::Scope scope(work);
    search();
    return work.used();
  };
  const std::optional<Condition> number = Condition::compile("{n : 1}");
  ASSERT_TRUE(number);
  EXPECT_EQ(used([&] { EXPECT_TRUE(number->matches(data)); }), 64u);
  const std::optional<Condition> pattern = Condition::compile("{t : {$regex : 'b'}}");
  ASSERT_TRUE(pattern);
  const auto program =
      static_cast<std::uint64_t>(pattern->clauses()[0].predicates[0].regex->ProgramSize());
  EXPECT_EQ(used([&] { EXPECT_FALSE(pattern->matches(data)); }), 64 + 100 * (1 + 4 * program));
  const std::optional<TextSearch> text = TextSearch::compile("A");
  ASSERT_TRUE(text);
  EXPECT_EQ(used([&] { EXPECT_TRUE(text->matches(data)); }), 100u);
  // A pattern too large to bound is refused when the condition is read.
  std::string error;
  EXPECT_FALSE(Condition::compile("{t : {$regex : '" + std::string(2000, 'a') + "'}}", &error));
  EXPECT_NE(error.find("pattern too large"), std::string::npos) << error;
}

// --- SQL statements ------------------------------------------------------------------------

// A read statement of some million virtual-machine steps (a count of 500,000 generated rows).
constexpr const char* kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 500000) "
    "SELECT count(*) FROM c";

// A store in memory (reads on the writer) and one on disk (reads on read connections).
struct StoreCase {
  const char* what;
  bool onDisk;
};
const StoreCase kStores[] = {{"in memory", false}, {"on disk", true}};

std::unique_ptr<Store> openStore(const StoreCase& c, palvora::testing::TempDir& dir) {
  return std::make_unique<Store>(c.onDisk ? std::optional<std::filesystem::path>(dir.path())
                                          : std::nullopt);
}

// The long count through a read, and through the store's own queryInteger (the writer).
std::optional<std::int64_t> readCount(Store& store) {
  std::optional<std::int64_t> n;
  store.read([&](Store::Reader& reader) { n = reader.queryInteger(kLongCount); });
  return n;
}

// A read statement charges the request it runs for, and stops when that request's budget
// runs out, its client has gone or the emulator stops, throwing what the budget's other
// charges throw; the connection answers the next statement as before. Outside a request the
// same statement runs whole and charges nothing.
TEST(StatementWorkTest, AReadStatementChargesItsRequestAndStopsWithIt) {
  for (const StoreCase& c : kStores) {
    SCOPED_TRACE(c.what);
    palvora::testing::TempDir dir;
    std::unique_ptr<Store> store = openStore(c, dir);
    EXPECT_EQ(readCount(*store), 500000);

    RequestWork ample(std::uint64_t{1} << 30, {}, nullptr);
    {
      RequestWork::Scope scope(ample);
      EXPECT_EQ(readCount(*store), 500000);
      EXPECT_EQ(store->queryInteger(kLongCount), 500000);
    }
    // Some million steps, charged per block of steps.
    EXPECT_GT(ample.used(), 1000u * Store::kStepBytes);
    EXPECT_EQ(ample.used() % Store::kStepBytes, 0u);

    RequestWork small(64 * 1024, {}, nullptr);
    {
      RequestWork::Scope scope(small);
      try {
        readCount(*store);
        ADD_FAILURE() << "a count past the budget ran to its end";
      } catch (const WorkLimitExceeded& e) {
        EXPECT_NE(std::string(e.what()).find("--max-scan-bytes"), std::string::npos);
      }
      EXPECT_THROW(store->queryInteger(kLongCount), WorkLimitExceeded);
    }

    RequestWork gone(
        std::uint64_t{1} << 30, [] { return true; }, nullptr);
    {
      RequestWork::Scope scope(gone);
      try {
        readCount(*store);
        ADD_FAILURE() << "a count for a client that has gone ran to its end";
      } catch (const WorkAbandoned& e) {
        EXPECT_EQ(e.why, WorkAbandoned::Why::ClientGone);
      }
    }
    // No more than the first probe's worth of work was done for it.
    EXPECT_LE(gone.used(), RequestWork::kProbeBytes + Store::kStepBytes);

    // The stop comes from another thread while the statement runs (or before it starts).
    std::atomic<bool> stopping{false};
    RequestWork stopped(std::uint64_t{1} << 30, {}, &stopping);
    {
      RequestWork::Scope scope(stopped);
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopping = true;
      });
      bool abandoned = false;
      try {
        // Each count takes some tens of milliseconds; the stop ends one of them.
        for (int i = 0; i < 100; ++i) readCount(*store);
      } catch (const WorkAbandoned& e) {
        abandoned = e.why == WorkAbandoned::Why::Stopping;
      }
      stopper.join();
      EXPECT_TRUE(abandoned);
    }
    // The interrupted connections answer the next statement in full.
    EXPECT_EQ(readCount(*store), 500000);
    EXPECT_EQ(store->queryInteger("SELECT 7"), 7);
  }
}

// Writes are never interrupted, whatever the request's budget or the stop: a statement that
// writes, and every statement of a transaction or a write() (its reads included), run whole.
TEST(StatementWorkTest, WritesAndTheirReadsRunWholeForARequestWithoutBudget) {
  for (const StoreCase& c : kStores) {
    SCOPED_TRACE(c.what);
    palvora::testing::TempDir dir;
    std::unique_ptr<Store> store = openStore(c, dir);
    store->addSchema("CREATE TABLE t (x INTEGER)");
    std::atomic<bool> stopping{true};
    RequestWork none(
        1, [] { return true; }, &stopping);
    RequestWork::Scope scope(none);
    const std::string fill =
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT "
        "200000) SELECT x FROM c";
    EXPECT_EQ(store->exec(fill), 200000);
    std::optional<std::int64_t> inWrite, inTransaction;
    store->write([&] {
      store->exec(fill);
      inWrite = store->queryInteger("SELECT count(*) FROM t WHERE x % 2 = 0");
    });
    store->transaction([&] { inTransaction = store->queryInteger("SELECT sum(x) FROM t"); });
    EXPECT_EQ(inWrite, 200000);
    EXPECT_EQ(inTransaction, std::int64_t{200000} * 200001);
    EXPECT_EQ(none.used(), 0u);
    // The same reads outside a write are the request's, and stop with it.
    EXPECT_THROW(store->queryInteger("SELECT sum(x) FROM t"), WorkAbandoned);
  }
}

// --- over HTTP -----------------------------------------------------------------------------

// The budget counts the bytes of every text value a search looks at: a search that looks at
// exactly the budget is answered, one byte more is refused with 503 naming the limit.
TEST(BoundedWorkTest, TheWorkBudgetHoldsAtItsEdgeAndNamesItsFlag) {
  palvora::testing::TempDir dir;
  Options options = testOptions();
  options.maxScanBytes = 3000;
  options.requestLog = dir.path() / "requests.jsonl";
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  seed(emulator, "big", {{"t", std::string(3000, 'a')}});
  const std::string search = post(searchTarget({{MC_SEARCH_TEXT, "A"}}));
  std::string reply = roundTrip(emulator.port(), search);
  ASSERT_EQ(statusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply)[MC_CONTENT_TOTAL_RESULTS], 1);

  seed(emulator, "small", {{"t", "a"}});
  reply = roundTrip(emulator.port(), search);
  EXPECT_EQ(statusOf(reply), 503) << reply;
  EXPECT_NE(messageOf(reply).find("--max-scan-bytes"), std::string::npos) << reply;
  // A $regex counts too, and the refusal is in the request log with its reason.
  reply = roundTrip(emulator.port(),
                    post(searchTarget({{MC_CUSTOM_CONDITION, "{t : {$regex : 'a+'}}"}})));
  EXPECT_EQ(statusOf(reply), 503) << reply;
  const std::vector<Json> lines = logLines(dir.path() / "requests.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], 503);
  EXPECT_NE(lines.back().value("error", "").find("--max-scan-bytes"), std::string::npos);
}

// A search whose client has gone stops within a few of its objects, gets no reply and is
// logged as abandoned; the same search with its client waiting is answered.
TEST(BoundedWorkTest, WorkForAClientThatHasGoneIsAbandoned) {
  palvora::testing::TempDir dir;
  Options options = testOptions();
  options.requestLog = dir.path() / "requests.jsonl";
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  for (int i = 0; i < 24; ++i)
    seed(emulator, std::to_string(i), {{"t", std::string(256 << 10, 'a')}});
  // Longer than any narrowing in SQL, so every object is searched in full.
  const std::string search = post(searchTarget({{MC_SEARCH_TEXT, std::string(16000, 'a') + "b"}}));

  std::string reply = roundTrip(emulator.port(), search);
  ASSERT_EQ(statusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply)[MC_CONTENT_TOTAL_RESULTS], 0);

  // The request whole, then the end of the stream: the client waits for nothing.
  reply = roundTrip(emulator.port(), search, true);
  EXPECT_EQ(reply, "");
  const std::vector<Json> lines = logLines(dir.path() / "requests.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["status"], 0);
  EXPECT_EQ(lines[1].value("error", ""), "abandoned: the client closed its connection");
}

// Stopping with writes and long searches in flight: every create answered 200 is stored, and
// every other one is not; every search is answered, or told the emulator is stopping, or (not
// yet read) gets nothing.
TEST(BoundedWorkTest, AStopWithRequestsInFlightKeepsExactlyTheAnsweredWrites) {
  palvora::testing::TempDir dir;
  Options options = testOptions();
  options.dataDir = dir.path();
  auto emulator = std::make_unique<Emulator>(options);
  ASSERT_TRUE(emulator->start());
  for (int i = 0; i < 16; ++i)
    seed(*emulator, "s" + std::to_string(i), {{"t", std::string(256 << 10, 'a')}});
  const int port = emulator->port();
  auto token = [&] {
    std::string reply = roundTrip(port, "GET " + endpointPath(UC_CREATE_ACTION_TOKEN_URL) +
                                            query({{MC_PATH, UC_DEFAULT_PARENT_PATH},
                                                   {MC_SERVICE, UC_SERVICE_NAME},
                                                   {MC_ACTION, UC_CREATE_ACTION_NAME}}) +
                                            " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return bodyOf(reply)[MC_ENTRYY].value(MC_ACTION_TOKEN_KEY, "");
  };
  constexpr int kEach = 16;
  std::vector<std::string> tokens;
  for (int i = 0; i < kEach; ++i) tokens.push_back(token());
  std::vector<std::string> creates(kEach), searches(kEach);
  std::vector<std::thread> clients;
  for (int i = 0; i < kEach; ++i) {
    clients.emplace_back([&, i] {
      creates[i] =
          roundTrip(port, post(endpointPath(UC_CREATE_CONTENT_URL) +
                               query({{MC_CONTENT_ACTION_TOKEN, tokens[i]},
                                      {MC_PATH, UC_DEFAULT_PARENT_PATH},
                                      {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                                      {MC_CONTENT_NAME, "c" + std::to_string(i)},
                                      {MC_CONTENT, "{\"i\":" + std::to_string(i) + "}"}})));
    });
    clients.emplace_back([&, i] {
      searches[i] =
          roundTrip(port, post(searchTarget({{MC_SEARCH_TEXT, std::string(16000, 'a') + "b"}})));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  emulator->stop();
  for (std::thread& client : clients) client.join();
  emulator.reset();

  Emulator reopened(options);
  const std::string site = reopened.apps().front().site;
  for (int i = 0; i < kEach; ++i) {
    const bool stored = reopened.content().find(site, std::string(UC_DEFAULT_PARENT_PATH) + "/c" +
                                                          std::to_string(i)) != nullptr;
    EXPECT_EQ(stored, statusOf(creates[i]) == 200) << i << ": " << creates[i];
    const int status = statusOf(searches[i]);
    EXPECT_TRUE(status == 200 || status == 0 ||
                (status == 503 && messageOf(searches[i]).find("stopping") != std::string::npos))
        << searches[i];
  }
}

// Objects whose field `tags` is a list of `length` numbers: a search for a text in that
// field reads every element in SQL (json_each), with no work of its own outside SQL.
void seedLists(Emulator& emulator, int objects, int length) {
  Json tags = Json::array();
  for (int i = 0; i < length; ++i) tags.push_back(i);
  emulator.store().transaction([&] {
    for (int i = 0; i < objects; ++i) seed(emulator, "list" + std::to_string(i), {{"tags", tags}});
  });
}

const std::string kListSearch = post(searchTarget({{MC_CUSTOM_CONDITION, "{tags : 'none'}"}}));

// Turns the statements' charges off for a scope (as the benchmark's baseline does).
struct StatementsUncharged {
  StatementsUncharged() { Store::chargeStatements(false); }
  ~StatementsUncharged() { Store::chargeStatements(true); }
};

// A search whose SQL alone reads past the budget is answered 503 naming the flag; the same
// search with its statements uncharged is answered.
TEST(BoundedWorkTest, ASearchWhoseSqlPassesTheBudgetIsRefused) {
  Options options = testOptions();
  options.maxScanBytes = 100000;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  seedLists(emulator, 4, 20000);
  std::string reply = roundTrip(emulator.port(), kListSearch);
  EXPECT_EQ(statusOf(reply), 503) << reply;
  EXPECT_NE(messageOf(reply).find("--max-scan-bytes"), std::string::npos) << reply;
  StatementsUncharged uncharged;
  reply = roundTrip(emulator.port(), kListSearch);
  ASSERT_EQ(statusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply)[MC_CONTENT_TOTAL_RESULTS], 0);
}

// A client that hangs up while its search's SQL counts has that work abandoned (no reply,
// the request log says why); with the statements uncharged nothing notices and it is
// answered.
TEST(BoundedWorkTest, ALongCountForAClientThatHasGoneIsAbandoned) {
  palvora::testing::TempDir dir;
  Options options = testOptions();
  options.requestLog = dir.path() / "requests.jsonl";
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  seedLists(emulator, 8, 100000);
  EXPECT_EQ(roundTrip(emulator.port(), kListSearch, true), "");
  {
    StatementsUncharged uncharged;
    EXPECT_EQ(statusOf(roundTrip(emulator.port(), kListSearch, true)), 200);
  }
  const std::vector<Json> lines = logLines(dir.path() / "requests.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], 0);
  EXPECT_EQ(lines[0].value("error", ""), "abandoned: the client closed its connection");
  EXPECT_EQ(lines[1]["status"], 200);
}

// A stop while a search's SQL runs ends that statement: the search is told the emulator is
// stopping. How long the statement runs depends on the build and the machine, so the stop is
// tried after several delays: one that comes before the request is read (no reply) or after
// the statement ended (200) proves nothing and the next delay is tried; a statement a stop
// does not end gives 200 at every delay.
TEST(BoundedWorkTest, AStopDuringALongStatementEndsIt) {
  std::vector<std::string> outcomes;
  for (const int delayMs : {100, 30, 300, 10}) {
    Options options = testOptions();
    auto emulator = std::make_unique<Emulator>(options);
    ASSERT_TRUE(emulator->start());
    seedLists(*emulator, 64, 100000);
    std::string reply;
    std::thread client([&] { reply = roundTrip(emulator->port(), kListSearch); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const auto start = std::chrono::steady_clock::now();
    emulator->stop();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    client.join();
    ::testing::Test::RecordProperty("stop_seconds", std::to_string(took.count()));
    if (statusOf(reply) == 503) {
      EXPECT_NE(messageOf(reply).find("stopping"), std::string::npos) << reply;
      return;
    }
    outcomes.push_back("after " + std::to_string(delayMs) + " ms: " + reply.substr(0, 200));
  }
  ADD_FAILURE() << "no stop ended the search's statement:\n" << ::testing::PrintToString(outcomes);
}

// Writes are never interrupted: with a budget of one byte a create is answered and kept.
TEST(BoundedWorkTest, ACreateWithATinyBudgetIsAnsweredAndKept) {
  Options options = testOptions();
  options.maxScanBytes = 1;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  seedLists(emulator, 4, 20000);  // stored data a read would have to look at
  const std::string token = bodyOf(roundTrip(
      emulator.port(), "GET " + endpointPath(UC_CREATE_ACTION_TOKEN_URL) +
                           query({{MC_PATH, UC_DEFAULT_PARENT_PATH},
                                  {MC_SERVICE, UC_SERVICE_NAME},
                                  {MC_ACTION, UC_CREATE_ACTION_NAME}}) +
                           " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"))[MC_ENTRYY]
                                .value(MC_ACTION_TOKEN_KEY, "");
  ASSERT_FALSE(token.empty());
  const std::string reply = roundTrip(
      emulator.port(),
      post(endpointPath(UC_CREATE_CONTENT_URL) + query({{MC_CONTENT_ACTION_TOKEN, token},
                                                        {MC_PATH, UC_DEFAULT_PARENT_PATH},
                                                        {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                                                        {MC_CONTENT_NAME, "tiny"},
                                                        {MC_CONTENT, "{\"tags\":[1,2,3]}"}})));
  EXPECT_EQ(statusOf(reply), 200) << reply;
  const App& app = emulator.apps().front();
  EXPECT_NE(emulator.content().find(app.site, std::string(UC_DEFAULT_PARENT_PATH) + "/tiny"),
            nullptr);
}

// A request begun and not finished within its deadline is answered 408 (head or body); a
// connection that sent nothing is just closed.
TEST(BoundedWorkTest, ARequestCutByItsDeadlineGets408) {
  Options options = testOptions();
  options.headDeadlineMs = 300;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  struct Case {
    const char* what;
    std::string sent;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"part of a request line", "GET /hea", 408, "request head"},
      {"a head without its end", "GET /health HTTP/1.1\r\nHost: t\r\n", 408, "request head"},
      {"a body far too slow", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx",
       408, "request body"},
      {"nothing", "", 0, ""},
      {"blank lines only", "\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    int fd = connectFrom(emulator.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.sent);
    const std::string reply = readAll(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(reply), c.status) << c.what << ": " << reply;
    EXPECT_NE(messageOf(reply).find(c.message), std::string::npos) << c.what << ": " << reply;
  }
}

// One address holds at most its share of the connections: the next one from it is told why
// and closed, while another address is served; a connection closed frees its place.
TEST(BoundedWorkTest, OneAddressCannotTakeEveryConnection) {
  Options options = testOptions();
  options.maxConnectionsPerAddress = 4;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = connectFrom(emulator.port(), "127.0.0.2");
    if (fd < 0) GTEST_SKIP() << "cannot connect from 127.0.0.2";
    held.push_back(fd);
  }
  const std::string health = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  int extra = connectFrom(emulator.port(), "127.0.0.2");
  ASSERT_GE(extra, 0);
  std::string refused = readAll(extra);
  ::close(extra);
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_EQ(messageOf(refused), "too many open connections from 127.0.0.2 (limit 4 per address)");
  EXPECT_EQ(statusOf(roundTrip(emulator.port(), health)), 200) << "another address is served";

  ::close(held.back());
  held.pop_back();
  // The server learns of the close when it next reads that socket.
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    int fd = connectFrom(emulator.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    sendAll(fd, health);
    status = statusOf(readAll(fd));
    ::close(fd);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
  for (int fd : held) ::close(fd);
}

// Parameters the protocol does not allow get 400 naming the parameter; what the library
// sends passes.
TEST(BoundedWorkTest, ParametersTheProtocolDoesNotAllowAreRefusedByName) {
  Emulator emulator(testOptions());
  ASSERT_TRUE(emulator.start());
  seed(emulator, "1", {{"v", 1}});  // the object the update token names
  const std::string tokenPath = endpointPath(UC_CREATE_ACTION_TOKEN_URL);
  const std::string search = endpointPath(UC_SEARCH_CONTENT_URL);
  const std::string registerDevice = endpointPath(URL_REGISTER_DEVICE);
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {search, {{MC_SEARCH_TEXT, "\xff"}}, 400, "parameter \"searchText\" is not valid UTF-8"},
      {search,
       {{MC_SEARCH_TEXT, "\xed\xa0\x80"}},
       400,
       "parameter \"searchText\" is not valid UTF-8"},  // a surrogate
      {search, {{MC_SEARCH_TEXT, "\xe2\x82"}}, 400, "parameter \"searchText\" is not valid UTF-8"},
      {search,
       {{MC_CUSTOM_CONDITION, std::string("{a : 'x\0'}", 10)}},
       400,
       "parameter \"customCondition\" holds a NUL character"},
      {search, {{MC_SORT_BY, "a\tb"}}, 400, "parameter \"sortBy\" holds a control character"},
      {search, {{MC_SORT_BY, "\xc0\x80"}}, 400, "parameter \"sortBy\" is not valid UTF-8"},
      {search,
       {{MC_SORT_BY, std::string(1025, 's')}},
       400,
       "parameter \"sortBy\" is longer than 1024 bytes"},
      {search, {{"x\xff", "1"}}, 400, "a parameter name is not valid UTF-8"},
      {tokenPath,
       {{MC_PATH, "/lumivoldcontents/1"},
        {MC_SERVICE, UC_SERVICE_NAME},
        {MC_ACTION, UC_UPDATE_ACTION_NAME},
        {MC_CONTENT_PRIVACY, "private"}},
       400,
       "parameter \"contentPrivacy\" must be \"public\""},
      {registerDevice,
       {{MC_PUSH_REG_ID, "ab\xff"}, {MC_PUSH_CHANNEL, "ios"}},
       400,
       "parameter \"regId\" is not valid UTF-8"},
      // What the library sends passes.
      {search,
       {{MC_SEARCH_TEXT, "\u00fc\U0001F600"},
        {MC_SORT_BY, "palvora-lumivold:api-content-type"},
        {MC_SORT_ORDER, "descending"}},
       200,
       ""},
      {tokenPath,
       {{MC_PATH, "/lumivoldcontents/1"},
        {MC_SERVICE, UC_SERVICE_NAME},
        {MC_ACTION, UC_UPDATE_ACTION_NAME},
        {MC_CONTENT_PRIVACY, UC_PRIVACY_PUBLIC}},
       200,
       ""},
  };
  for (const Case& c : cases) {
    const std::string method = c.path == tokenPath ? "GET " : "POST ";
    const std::string reply =
        roundTrip(emulator.port(), method + c.path + query(c.params) +
                                       " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n");
    EXPECT_EQ(statusOf(reply), c.status) << c.message << ": " << reply;
    EXPECT_EQ(messageOf(reply), c.message) << reply;
  }
}

// Pages are numbered from 1; 0 and no page at all are the first page too.
TEST(BoundedWorkTest, PageZeroOneAndNoneAreTheFirstPageAndTwoIsTheSecond) {
  Emulator emulator(testOptions());
  ASSERT_TRUE(emulator.start());
  for (int i = 1; i <= 3; ++i) seed(emulator, "p" + std::to_string(i), {{"i", i}});
  auto page = [&](std::optional<std::string> number) {
    std::vector<std::pair<std::string, std::string>> params = {{MC_MAX, "2"}};
    if (number) params.emplace_back(MC_PAGE, *number);
    const std::string reply = roundTrip(emulator.port(), post(searchTarget(params)));
    EXPECT_EQ(statusOf(reply), 200) << reply;
    std::vector<int> values;
    const Json body = bodyOf(reply);
    for (const Json& entry : body[MC_ENTRYY]) {
      values.push_back(entry[MC_CONTENT][MC_CONTENT_DATA]["i"].get<int>());
    }
    return values;
  };
  const std::vector<int> first = {3, 2};  // newest first
  EXPECT_EQ(page(std::nullopt), first);
  EXPECT_EQ(page("0"), first);
  EXPECT_EQ(page("1"), first);
  EXPECT_EQ(page("2"), std::vector<int>{1});
  EXPECT_EQ(page("3"), std::vector<int>{});
}

}  // namespace
}  // namespace palvora::emulator
