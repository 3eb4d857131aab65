// The emulator's server in-process over raw sockets: long request lines, pipelined requests
// on one connection, the over-long refusal, framings (chunked, HEAD, 100-continue), hostile
// requests (framing, header floods, deep JSON values), slow clients and the head deadline,
// stopping during a stall, and the photo sizes of a real JPEG.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Jpeg.h"
#include "base/Protocol.h"  // the protocol's paths and names, as the emulator answers them
#include "frame/Emulator.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;

constexpr const char* kKey = "server-test-key";

// An emulator on a free port that knows the test's API key; each test adds what it needs.
Options serverOptions() {
  Options options;
  options.port = 0;
  options.apiKeys = {kKey};
  return options;
}
constexpr std::size_t kUrlLimit = 64 * 1024;

// Sends `request` on a new connection and reads until the server closes it.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string get(const std::string& target, bool close = false) {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// A connected loopback socket, or -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status code of the first response in `reply`, or 0.
int statusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// The resident memory of this process in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Whether the peer closes `fd` within `seconds` (reading and dropping what it sends).
bool closedWithin(int fd, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;  // timed out
  }
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The JSON bodies of the responses in `text`, in order.
std::vector<Json> bodies(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while ((at = text.find("Content-Length: ", at)) != std::string::npos) {
    std::size_t length = std::stoul(text.substr(at + 16));
    std::size_t start = text.find("\r\n\r\n", at) + 4;
    out.push_back(Json::parse(text.substr(start, length), nullptr, false));
    at = start + length;
  }
  return out;
}

// A create action token from `emulator`, asked with `key` ("st=...").
std::string createToken(Emulator& emulator, const std::string& key) {
  return bodies(
      exchange(emulator.port(), get(endpointPath(UC_CREATE_ACTION_TOKEN_URL) + "?" + key +
                                        "&path=/lumivoldcontents&service=" + UC_SERVICE_NAME +
                                        "&action=" + UC_CREATE_ACTION_NAME,
                                    true)))[0][MC_ENTRYY][MC_ACTION_TOKEN_KEY];
}

class EmulatorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options = serverOptions();
    options.maxUrlBytes = kUrlLimit;
    options.requestLog = dir.path() / "requests.jsonl";
    emulator = std::make_unique<Emulator>(options);
    std::string error;
    ASSERT_TRUE(emulator->start(&error)) << error;
  }

  std::vector<Json> logLines() const {
    std::vector<Json> lines;
    std::ifstream in(dir.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  palvora::testing::TempDir dir;
  std::unique_ptr<Emulator> emulator;
};

TEST_F(EmulatorServerTest, LongQueriesAndPipelinedRequestsShareOneConnection) {
  const std::string getPath = endpointPath(UC_GET_CONTENT_URL);
  // Well past httplib's own 8 KiB line limit, just within the emulator's.
  std::string pad(kUrlLimit - 200, 'x');
  std::string longTarget = getPath + "?path=/lumivoldcontents/1&pad=" + pad + "&st=" + kKey;
  std::string reply =
      exchange(emulator->port(), get("/health") + get(longTarget) +
                                     get(getPath + "?path=/a&st=wrong") + get("/health", true));
  std::vector<Json> answers = bodies(reply);
  ASSERT_EQ(answers.size(), 4u) << reply.substr(0, 400);
  EXPECT_EQ(answers[0], (Json{{"status", "ok"}}));
  EXPECT_EQ(answers[1]["error"]["message"], "no content at this path");
  EXPECT_EQ(answers[2]["error"]["message"], "unknown security token");
  EXPECT_EQ(answers[3], (Json{{"status", "ok"}}));
  std::vector<Json> lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["target"], longTarget.substr(0, longTarget.size() - std::strlen(kKey)) + "***")
      << "the raw target is logged whole, the token hidden";
}

// Admin POSTs carry everything in the query: no body, with or without Content-Length (as
// curl -X POST sends them), keep-alive or not, and the token as a parameter or a header.
TEST_F(EmulatorServerTest, AdminPostsWithoutABodyWork) {
  const std::string token = emulator->adminToken();
  const std::string query = std::string("?apiKey=") + kKey;
  const std::string requests[] = {
      "POST /admin/reset" + query + "&adminToken=" + token + " HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /admin/faults/clear" + query + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
          token + "\r\nContent-Length: 0\r\n\r\n",
      "POST /admin/users" + query + "&userId=ann&adminToken=" + token + " HTTP/1.0\r\n\r\n",
      "POST /admin/push/sends" + query + "&adminToken=" + token +
          " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Connection: close\r\n\r\n",
  };
  // The HTTP/1.0 request ends the connection: the last one goes on its own.
  std::string first = exchange(emulator->port(), requests[0] + requests[1] + requests[2]);
  std::string last = exchange(emulator->port(), requests[3]);
  std::vector<Json> answers = bodies(first);
  ASSERT_EQ(answers.size(), 3u) << first.substr(0, 600);
  EXPECT_TRUE(answers[0].contains("reset")) << answers[0];
  EXPECT_EQ(answers[1], (Json{{"cleared", true}}));
  EXPECT_EQ(answers[2].value("userId", ""), "ann") << answers[2];
  EXPECT_EQ(statusOf(last), 200) << last.substr(0, 300);
  EXPECT_EQ(bodies(last).at(0).value("code", 0), 1000) << last.substr(0, 300);
}

TEST_F(EmulatorServerTest, OverLongRequestLinesGetAJsonRefusal) {
  std::string target = "/health?pad=" + std::string(kUrlLimit, 'y');
  std::string reply = exchange(emulator->port(), get(target));
  EXPECT_EQ(reply.rfind("HTTP/1.1 414 ", 0), 0u) << reply.substr(0, 200);
  std::vector<Json> answers = bodies(reply);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["message"], "request line too long (limit 64 KiB)");
  std::vector<Json> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["targetTruncated"], true);
  EXPECT_EQ(lines[0]["status"], 414);
  EXPECT_EQ(lines[0]["error"], "request line too long (limit 64 KiB)");
  // The server goes on serving.
  EXPECT_EQ(bodies(exchange(emulator->port(), get("/health", true))).size(), 1u);
}

// At the default limit (1 MiB targets) a request line of almost a MiB is served, and the
// short requests after it on the same connection too; a line past the limit is refused with
// 414 before its end has arrived.
TEST(EmulatorLongTargetTest, AMiBRequestLineThenShortOnesOnOneConnection) {
  Options options = serverOptions();
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  const std::string getPath = endpointPath(UC_GET_CONTENT_URL);
  const std::string pad((std::size_t{1} << 20) - 200, 'x');
  std::string reply = exchange(
      emulator.port(), get(getPath + "?path=/lumivoldcontents/1&pad=" + pad + "&st=" + kKey) +
                           get("/health") + get("/health", true));
  std::vector<Json> answers = bodies(reply);
  ASSERT_EQ(answers.size(), 3u) << reply.substr(0, 400);
  EXPECT_EQ(answers[0]["error"]["message"], "no content at this path");
  EXPECT_EQ(answers[1], (Json{{"status", "ok"}}));
  EXPECT_EQ(answers[2], (Json{{"status", "ok"}}));

  // One and a half MiB of request line with no end: the reply comes while it is unfinished.
  reply = exchange(emulator.port(), "GET /health?pad=" + std::string(3 << 19, 'y'));
  EXPECT_EQ(statusOf(reply), 414) << reply.substr(0, 200);
  answers = bodies(reply);
  ASSERT_EQ(answers.size(), 1u) << reply.substr(0, 400);
  EXPECT_EQ(answers[0]["error"]["message"], "request line too long (limit 1 MiB)");
  EXPECT_EQ(bodies(exchange(emulator.port(), get("/health", true))).size(), 1u);
}

// The framings and protocol details the server reads itself: a chunked body arrives decoded,
// HEAD gets the head alone, an HTTP/1.0 client asking for keep-alive keeps its connection,
// empty lines before a request are skipped, an HTTP/1.1 request without Host is refused,
// and a client that waits for "100 Continue" gets it before it sends its body.
TEST_F(EmulatorServerTest, FramingsAndProtocolDetails) {
  const std::string rpc = endpointPath(UC_REST_RPC) + "?st=" + kKey;
  const std::string call = R"({"method":"m","params":[]})";
  const std::string chunked = "POST " + rpc +
                              " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\n\r\n6\r\n" +
                              call.substr(0, 6) + "\r\n" +
                              (std::stringstream() << std::hex << call.size() - 6).str() +
                              ";ext=1\r\n" + call.substr(6) + "\r\n0\r\n\r\n";
  std::string reply = exchange(emulator->port(), chunked);
  EXPECT_EQ(statusOf(reply), 400) << reply.substr(0, 300);
  EXPECT_NE(reply.find("needs a method name and a params object"), std::string::npos)
      << "the body reached the handler decoded: " << reply.substr(0, 300);

  reply =
      exchange(emulator->port(), "HEAD /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::size_t headEnd = reply.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << reply;
  EXPECT_EQ(reply.size(), headEnd + 4) << "no body after the head of a HEAD reply";
  EXPECT_NE(reply.find("Content-Length: "), std::string::npos) << reply;

  const std::string keepAlive = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  reply = exchange(emulator->port(), keepAlive + "\r\n\r\n" + get("/health", true));
  EXPECT_EQ(bodies(reply).size(), 2u) << reply.substr(0, 600);

  reply = exchange(emulator->port(), "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(reply), 400) << reply.substr(0, 300);

  int fd = connectTo(emulator->port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST " + rpc +
                           " HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nConnection: "
                           "close\r\nContent-Length: " +
                           std::to_string(call.size()) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string interim;
  char buffer[4096];
  while (interim.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    interim.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
  reply.clear();
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(statusOf(reply), 400) << reply.substr(0, 300);
  EXPECT_NE(reply.find("needs a method name and a params object"), std::string::npos) << reply;
}

// Each hostile request gets its own status and message, and the server goes on answering.
TEST(EmulatorHostileInputTest, EachHostileRequestGetsItsStatusAndTheServerGoesOn) {
  Options options = serverOptions();
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  const std::string key = std::string("st=") + kKey;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepObject = repeated("{\"a\":", 100000) + "1" + std::string(100000, '}');
  // A POST as the library sends it: parameters in the query, the body (if any) after.
  auto postTo = [](const std::string& target, const std::string& body = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string post = "POST /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* message;  // a part of the JSON error message; nullptr: the server library
                          // refuses it before the emulator sees it (its own HTML body)
  } cases[] = {
      {"two Content-Length values", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, "conflicting Content-Length"},
      {"Content-Length with chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400,
       "together with Transfer-Encoding"},
      {"a transfer coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", 400,
       "only one transfer coding"},
      {"a malformed Content-Length", post + "Content-Length: 5x\r\n\r\n", 400, nullptr},
      {"101 header fields", post + repeated("X-A: 1\r\n", 101) + "\r\n", 431,
       "too many header fields (limit 100)"},
      {"70 KiB of header fields", post + "X-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431,
       "header fields too large (limit 64 KiB)"},
      {"a declared body beyond the limit", post + "Content-Length: 17000000\r\n\r\n", 413,
       "request body too large (limit 16 MiB)"},
      {"device groups 100,000 deep",
       postTo(endpointPath(URL_REGISTER_DEVICE) + "?" + key + "&regId=r1&deviceGroups=" + deep),
       400, "nested deeper than 64 levels"},
      {"channels 100,000 deep",
       postTo(endpointPath(URL_SEND_NOTIFICATION) + "?" + key + "&message=m&channels=" + deep), 400,
       "nested deeper than 64 levels"},
      {"content 100,000 deep",
       postTo(endpointPath(UC_CREATE_CONTENT_URL) + "?" + key +
              "&contentActionToken=t&path=/lumivoldcontents&contentName=n&content=" + deepObject),
       400, "at most 64 levels"},
      {"an RPC body 100,000 deep", postTo(endpointPath(UC_REST_RPC) + "?" + key, deepObject), 400,
       "deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(emulator.port(), c.request);
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 300);
    EXPECT_EQ(bodies(exchange(emulator.port(), get("/health", true))).size(), 1u)
        << "the server goes on answering";
    std::vector<Json> answers = bodies(reply);
    ASSERT_FALSE(answers.empty()) << reply.substr(0, 300);
    if (!c.message) continue;
    ASSERT_TRUE(answers[0].is_object()) << reply.substr(0, 600);
    // Push replies carry "message" at the top; every other error {"error":{"message"}}.
    std::string message = answers[0].contains("error") ? answers[0]["error"].value("message", "")
                                                       : answers[0].value("message", "");
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_LE(message.size(), 400u) << "an offending value is echoed at most 200 bytes";
  }
}

// Millions of small header fields: refused (by the header limits, or by the connection's
// memory bound before them) without the process growing with the flood.
TEST(EmulatorHostileInputTest, AHeaderFloodIsRefusedWithinBoundedMemory) {
  Options options = serverOptions();
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());
  const long before = residentKiB();
  int fd = connectTo(emulator.port());
  ASSERT_GE(fd, 0);
  std::string head = "GET /health HTTP/1.1\r\nHost: t\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = repeated("X-A: 1\r\n", 8192);  // 64 KiB
  std::size_t sent = 0;
  while (sent < (std::size_t{32} << 20)) {  // 4 million fields, 32 MiB
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, std::size_t{32} << 20) << "the server stopped reading the flood";
  EXPECT_TRUE(closedWithin(fd, 10));
  ::close(fd);
  EXPECT_LT(residentKiB() - before, 64 * 1024) << "KiB grown";
  EXPECT_EQ(bodies(exchange(emulator.port(), get("/health", true))).size(), 1u);
}

// Clients that drip their request head (or body) hold only their sockets: a normal client is
// answered meanwhile, and each slow one is disconnected at its deadline.
TEST(EmulatorSlowClientTest, DrippingClientsAreCutAtTheirDeadlineAndHoldUpNoOne) {
  Options options = serverOptions();
  options.threads = 8;  // far fewer workers than slow clients
  options.headDeadlineMs = 1500;
  Emulator emulator(options);
  ASSERT_TRUE(emulator.start());

  std::vector<int> heads;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTo(emulator.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /hea", 8, MSG_NOSIGNAL);
    heads.push_back(fd);
  }
  // A body sent far below the minimum rate.
  int body = connectTo(emulator.port());
  ASSERT_GE(body, 0);
  std::string start = "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx";
  ::send(body, start.data(), start.size(), MSG_NOSIGNAL);

  // One more byte each, as a dripping client does; then a normal request.
  for (int fd : heads) ::send(fd, "l", 1, MSG_NOSIGNAL);
  EXPECT_EQ(bodies(exchange(emulator.port(), get("/health", true))).size(), 1u);

  for (int fd : heads) {
    EXPECT_TRUE(closedWithin(fd, 10));
    ::close(fd);
  }
  EXPECT_TRUE(closedWithin(body, 10));
  ::close(body);
  EXPECT_EQ(bodies(exchange(emulator.port(), get("/health", true))).size(), 1u);
}

// A disk-backed emulator (the store's limits and commits need a file). A latency of 1 ms sends
// every request to a worker, so a request waiting for the store holds a worker and not an I/O
// thread: a test can hold the store while any number of requests queue for it.
class EmulatorStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options = serverOptions();
    options.dataDir = dir.path();
    options.latencyMs = 1;
    server = std::make_unique<Emulator>(options);
    ASSERT_TRUE(server->start());
  }
  palvora::testing::TempDir dir;
  std::unique_ptr<Emulator> server;
  const std::string key = std::string("st=") + kKey;
};

// A store that cannot grow (a full disk, here a page limit) answers 507 and keeps what it had.
TEST_F(EmulatorStorageTest, AFullStoreAnswers507AndKeepsWhatItHad) {
  Emulator& emulator = *server;
  auto create = [&](const std::string& name, const std::string& value) {
    const std::string token = createToken(emulator, key);
    std::string target = endpointPath(UC_CREATE_CONTENT_URL) + "?" + key +
                         "&contentActionToken=" + token +
                         "&path=/lumivoldcontents&contentName=" + name +
                         "&content=%7B%22v%22%3A%22" + value + "%22%7D";
    return exchange(emulator.port(), "POST " + target +
                                         " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                         "Content-Length: 0\r\n\r\n");
  };
  ASSERT_EQ(statusOf(create("kept", "small")), 200);
  // The database may not grow beyond the pages it has now.
  std::optional<std::int64_t> pages = emulator.store().queryInteger("PRAGMA page_count");
  ASSERT_TRUE(pages);
  emulator.store().exec("PRAGMA max_page_count = " + std::to_string(*pages));
  std::string reply = create("big", std::string(400000, 'x'));
  EXPECT_EQ(statusOf(reply), 507) << reply.substr(0, 300);
  std::vector<Json> answers = bodies(reply);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["message"], "storage full");
  std::string kept = exchange(
      emulator.port(),
      get(endpointPath(UC_GET_CONTENT_URL) + "?" + key + "&path=/lumivoldcontents/kept", true));
  EXPECT_EQ(statusOf(kept), 200) << kept.substr(0, 300);
  EXPECT_EQ(statusOf(exchange(emulator.port(), get(endpointPath(UC_GET_CONTENT_URL) + "?" + key +
                                                       "&path=/lumivoldcontents/big",
                                                   true))),
            404);
}

// Creates that arrive together share commits: each is answered for itself (a taken name or a
// spent token refused alone) and what was answered stored is there, once.
TEST_F(EmulatorStorageTest, CreatesArrivingTogetherAreEachAnsweredAndStoredOnce) {
  Emulator& emulator = *server;
  constexpr int kCreates = 12;
  std::vector<std::string> tokens;
  for (int i = 0; i < kCreates; ++i) {
    tokens.push_back(createToken(emulator, key));
  }
  // Creates 0 and 1 take the same name; create 2 reuses the token of create 3.
  auto nameOf = [](int i) { return "n" + std::to_string(i == 1 ? 0 : i); };
  std::vector<int> statuses(kCreates, 0);
  std::vector<std::thread> clients;
  {
    // Held until every create waits for the store, so they run as groups.
    StoreLock held(emulator.store().mutex());
    for (int i = 0; i < kCreates; ++i) {
      clients.emplace_back([&, i] {
        const std::string target = endpointPath(UC_CREATE_CONTENT_URL) + "?" + key +
                                   "&contentActionToken=" + tokens[i == 2 ? 3 : i] +
                                   "&path=/lumivoldcontents&contentName=" + nameOf(i) +
                                   "&content=%7B%22i%22%3A" + std::to_string(i) + "%7D";
        statuses[static_cast<std::size_t>(i)] =
            statusOf(exchange(emulator.port(), "POST " + target +
                                                   " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                                   "Content-Length: 0\r\n\r\n"));
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (emulator.store().pendingWrites() < kCreates && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    EXPECT_EQ(emulator.store().pendingWrites(), kCreates) << "the creates did not all queue";
  }
  for (std::thread& t : clients) t.join();
  // Of the two creates of one name one wins; of the two of one token, one.
  EXPECT_EQ((statuses[0] == 200) + (statuses[1] == 200), 1) << statuses[0] << " " << statuses[1];
  EXPECT_EQ((statuses[0] == 409) + (statuses[1] == 409), 1) << statuses[0] << " " << statuses[1];
  EXPECT_EQ((statuses[2] == 200) + (statuses[3] == 200), 1) << statuses[2] << " " << statuses[3];
  EXPECT_EQ((statuses[2] == 403) + (statuses[3] == 403), 1) << statuses[2] << " " << statuses[3];
  for (int i = 4; i < kCreates; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200) << i;
  EXPECT_EQ(emulator.store().queryInteger("SELECT count(*) FROM contents"), kCreates - 2);
  for (int i = 0; i < kCreates; ++i) {
    if (i == 1 || (i == 2 && statuses[2] != 200) || (i == 3 && statuses[3] != 200)) continue;
    std::string stored = exchange(
        emulator.port(),
        get(endpointPath(UC_GET_CONTENT_URL) + "?" + key + "&path=/lumivoldcontents/" + nameOf(i),
            true));
    ASSERT_EQ(statusOf(stored), 200) << i;
    const int winner = i == 0 && statuses[0] != 200 ? 1 : i;
    EXPECT_EQ(bodies(stored)[0][MC_ENTRYY][MC_CONTENT][MC_CONTENT_DATA]["i"], winner) << i;
  }
}

TEST_F(EmulatorServerTest, StopEndsAStalledRequestWithoutAReply) {
  const std::string getPath = endpointPath(UC_GET_CONTENT_URL);
  emulator->addFault(getPath, FaultMode::Stall, 1, 600000);
  std::string reply = "not finished";
  std::thread client(
      [&] { reply = exchange(emulator->port(), get(getPath + "?path=/a&st=" + kKey, true)); });
  // Once the request has taken the fault it sits in the stall; stopping must end it rather
  // than wait the ten minutes.
  while (emulator->armedFaults() > 0) std::this_thread::yield();
  emulator->stop();
  client.join();
  EXPECT_EQ(reply, "") << "closed without a reply";
}

// Content reads are answered on the server's I/O threads unless a fault is armed for them: a
// stalled one must sit on a worker, holding up none of the connections that share its I/O
// thread (32 connections opened before it, so several share its thread).
TEST_F(EmulatorServerTest, AStalledRequestHoldsUpNoOtherConnection) {
  const std::string getPath = endpointPath(UC_GET_CONTENT_URL);
  std::vector<int> others;
  for (int i = 0; i < 32; ++i) {
    others.push_back(connectTo(emulator->port()));
    ASSERT_GE(others.back(), 0);
  }
  int stalled = connectTo(emulator->port());
  ASSERT_GE(stalled, 0);
  emulator->addFault(getPath, FaultMode::Stall, 1, 600000);
  const std::string request = get(getPath + "?path=/a&st=" + kKey);
  ::send(stalled, request.data(), request.size(), MSG_NOSIGNAL);
  while (emulator->armedFaults() > 0) std::this_thread::yield();
  const std::string next = get(getPath + "?path=/lumivoldcontents/1&st=" + kKey, true);
  for (int fd : others) ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
  for (int fd : others) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    ASSERT_GT(n, 0) << "a connection got no answer while another request stalled";
    EXPECT_EQ(statusOf(std::string(buffer, static_cast<std::size_t>(n))), 404);
  }
  ::close(stalled);
}

TEST_F(EmulatorServerTest, PhotoSizesOfAJpegAreScaledCopies) {
  Bytes pixels(1200 * 800 * 3, 90);
  const Bytes jpeg = encodeJpeg(1200, 800, 3, pixels);
  httplib::Client client("127.0.0.1", emulator->port());
  const std::string auth = std::string("st=") + kKey;

  auto entry = client.Get((endpointPath(UC_UPLOAD_URL) + "?" + auth).c_str());
  ASSERT_TRUE(entry);
  std::string album = Json::parse(entry->body)[UC_ALBUM_LIST][0][MC_CONTENT][MC_PATH];
  httplib::MultipartFormDataItems items = {
      {"Filedata", std::string(jpeg.begin(), jpeg.end()), "file.jpg", "image/jpeg"}};
  auto upload = client.Post((endpointPath(UC_SWF_URL) + "?" + auth).c_str(), items);
  ASSERT_TRUE(upload);
  std::string key = Json::parse(upload->body)[UC_UPLOAD_KEY];
  // The address names the host the request came to (a proxy's, say), whatever the client's
  // build-time CDN domain.
  auto save = client.Get((endpointPath(UC_SAVE_PHOTO_URL) + "?" + auth + "&album=" + album +
                          "&uploadedPhotoHash=" + key + "&cdnDomain=http://cdn.example/cdn")
                             .c_str(),
                         httplib::Headers{{"Host", "photos.example:8080"}});
  ASSERT_TRUE(save);
  std::string address =
      Json::parse(save->body)[MC_PALVORA_MEDIA_PHOTO][MC_PALVORA_MEDIA_CONTENT]
                             [MC_PALVORA_MEDIA_DATA][MC_PALVORA_MEDIA_THUMBNAIL_URL];
  const std::string prefix = "http://photos.example:8080/cdn";
  ASSERT_EQ(address.rfind(prefix + "/photos/", 0), 0u) << address;
  std::string path = "/cdn" + address.substr(prefix.size());

  const struct {
    const char* size;
    int width;
    int height;
  } cases[] = {{"/thumbnail", 100, 67},
               {"/small", 240, 160},
               {"/medium", 480, 320},
               {"/large", 960, 640},
               {"/org", 1200, 800}};
  for (int round = 0; round < 2; ++round) {  // the second round reads the kept copies
    for (const auto& c : cases) {
      auto photo = client.Get((path + c.size).c_str());
      ASSERT_TRUE(photo) << c.size;
      EXPECT_EQ(photo->get_header_value("Content-Type"), "image/jpeg");
      Bytes bytes(photo->body.begin(), photo->body.end());
      std::optional<ImageSize> size = jpegSize(bytes);
      ASSERT_TRUE(size) << c.size;
      EXPECT_EQ(size->width, c.width) << c.size;
      EXPECT_EQ(size->height, c.height) << c.size;
      if (std::string(c.size) == "/org") {
        EXPECT_EQ(bytes, jpeg);
      }
    }
  }
  auto unknown = client.Get("/cdn/photos/00000000000000000000000000000000/org");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
}  // namespace palvora::emulator
