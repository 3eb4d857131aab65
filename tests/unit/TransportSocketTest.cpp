// The platform's transport (libcurl; WinHTTP on Windows) over real loopback sockets: what
// each sender puts on the wire, connection reuse (reads only), and the failures that must
// become transport errors, each with its reason. The servers are the tests' own, on the
// portable sockets of support/TestSocket.h, so the same cases run on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "platform/PlatformDefaults.h"
#include "support/TestEnvironment.h"
#include "support/TestSocket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Error = std::optional<PalvoraError>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kSuffix = "st=test-api-key&sdk=ios&sdkVersion=v.1.1.0";

// One part of a multipart body.
struct Part {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

// What the server saw of one request.
struct Received {
  std::string method;
  std::string target;  // path and raw query, as sent
  std::vector<std::string> headerNames;
  std::string contentType;
  size_t contentTypeCount = 0;
  std::string contentLength;
  std::string body;
  int remotePort = -1;
  std::vector<Part> files;  // every part of a multipart/form-data body
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmed(const std::string& s) {
  size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The value of `key` ("name", "boundary", ...) in a header value's `; key=value` parameters.
std::string parameter(const std::string& value, const std::string& key) {
  size_t at = 0;
  while ((at = value.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') break;
    at += key.size();
  }
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  if (at < value.size() && value[at] == '"') {
    size_t close = value.find('"', at + 1);
    return close == std::string::npos ? "" : value.substr(at + 1, close - at - 1);
  }
  return trimmed(value.substr(at, value.find(';', at) - at));
}

// The parts of a multipart/form-data body (nothing when it is not one whole such body).
std::vector<Part> multipartParts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0 || body.compare(at, 2, "\r\n") != 0) break;
    size_t headEnd = body.find("\r\n\r\n", at + 2);
    size_t next = headEnd == std::string::npos ? headEnd : body.find("\r\n" + delimiter, headEnd);
    if (next == std::string::npos) return {};
    Part part;
    std::string head = body.substr(at + 2, headEnd - at - 2) + "\r\n";
    for (size_t line = 0, eol; (eol = head.find("\r\n", line)) != std::string::npos;
         line = eol + 2) {
      std::string header = head.substr(line, eol - line);
      size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(header.substr(0, colon));
      std::string value = trimmed(header.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = parameter(value, "name");
        part.filename = parameter(value, "filename");
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(part));
    at = next + 2;
  }
  return parts;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A small HTTP/1.1 server on 127.0.0.1 (a free port) that records every request and answers
// each with `status` and a JSON body; "/echo..." answers with the request target instead.
// Connections are kept open between requests (a thread each), so the peer port of a request
// tells which connection it came on.
class LocalServer {
 public:
  LocalServer() {
    listen_ = palvora::testing::TestSocket::loopback(true, &port_);
    if (!listen_.valid()) {
      ADD_FAILURE() << "cannot start the local server";
      return;
    }
    acceptor_ = std::thread([this] { acceptConnections(); });
  }
  ~LocalServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
  }

  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  void answer(int status, const std::string& body, const std::string& location = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    reply_ = body;
    location_ = location;
  }
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  Received last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.empty() ? Received{} : received_.back();
  }
  // Forgets what arrived and answers 200 with the default body again.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    status_ = 200;
    reply_ = kDefaultReply;
    location_.clear();
  }
  static constexpr const char* kDefaultReply = "{\"ok\":true}";

 private:
  static constexpr size_t kMaxHead = 64 * 1024;
  static constexpr size_t kMaxBody = 16 * 1024 * 1024;

  // Every wait is short, so that the server's stop is seen soon.
  void acceptConnections() {
    while (!stopping_) {
      if (listen_.waitReadable(50) != 1) continue;
      int peerPort = -1;
      palvora::testing::TestSocket connection = listen_.accept(&peerPort);
      if (!connection.valid()) continue;
      connections_.emplace_back(
          [this, peerPort](palvora::testing::TestSocket s) { serve(s, peerPort); },
          std::move(connection));
    }
  }

  // Appends what arrives next to `in`; false when the peer closed or the server stops.
  bool fill(const palvora::testing::TestSocket& s, std::string& in) const {
    while (!stopping_) {
      int ready = s.waitReadable(50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char buffer[16384];
      long n = s.receive(buffer, sizeof buffer);
      if (n <= 0) return false;
      in.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // Reads `in` up to "\r\n" (at most `limit` bytes); the line, or nullopt.
  std::optional<std::string> line(const palvora::testing::TestSocket& s, std::string& in,
                                  size_t limit) const {
    size_t end;
    while ((end = in.find("\r\n")) == std::string::npos) {
      if (in.size() > limit || !fill(s, in)) return std::nullopt;
    }
    std::string got = in.substr(0, end);
    in.erase(0, end + 2);
    return got;
  }

  bool take(const palvora::testing::TestSocket& s, std::string& in, size_t count,
            std::string& out) const {
    while (in.size() < count) {
      if (!fill(s, in)) return false;
    }
    out.append(in, 0, count);
    in.erase(0, count);
    return true;
  }

  void serve(const palvora::testing::TestSocket& s, int peerPort) {
    std::string in;
    for (;;) {
      Received r;
      r.remotePort = peerPort;
      bool keepAlive = true;
      if (!readRequest(s, in, r, keepAlive)) {
        if (!in.empty() && !stopping_) {
          const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
          s.sendAll(bad.data(), bad.size());
        }
        return;
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bool echo = r.target.rfind("/echo", 0) == 0;
        const std::string body = echo ? r.target : reply_;
        reply = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) +
                "\r\nContent-Type: application/json\r\n";
        if (!location_.empty()) reply += "Location: " + location_ + "\r\n";
        if (status_ != 204) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (!keepAlive) reply += "Connection: close\r\n";
        reply += "\r\n";
        if (r.method != "HEAD" && status_ != 204) reply += body;
        received_.push_back(r);
      }
      if (!s.sendAll(reply.data(), reply.size()) || !keepAlive) return;
    }
  }

  // One request from the connection: its line, headers and (Content-Length or chunked) body.
  bool readRequest(const palvora::testing::TestSocket& s, std::string& in, Received& r,
                   bool& keepAlive) const {
    std::optional<std::string> requestLine = line(s, in, kMaxHead);
    if (!requestLine) return false;
    size_t space1 = requestLine->find(' ');
    size_t space2 = requestLine->rfind(' ');
    if (space1 == std::string::npos || space2 == space1) return false;
    r.method = requestLine->substr(0, space1);
    r.target = requestLine->substr(space1 + 1, space2 - space1 - 1);
    bool chunked = false;
    bool expectContinue = false;
    for (size_t headBytes = requestLine->size();;) {
      std::optional<std::string> header = line(s, in, kMaxHead - headBytes);
      if (!header) return false;
      if (header->empty()) break;
      headBytes += header->size() + 2;
      size_t colon = header->find(':');
      if (colon == std::string::npos || colon == 0) return false;
      const std::string name = header->substr(0, colon);
      const std::string value = trimmed(header->substr(colon + 1));
      r.headerNames.push_back(name);
      const std::string key = lower(name);
      if (key == "content-type" && r.contentTypeCount++ == 0) r.contentType = value;
      if (key == "content-length") r.contentLength = value;
      if (key == "transfer-encoding") chunked = lower(value).find("chunked") != std::string::npos;
      if (key == "connection") keepAlive = lower(value) != "close";
      if (key == "expect") expectContinue = lower(value) == "100-continue";
    }
    if (expectContinue) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!s.sendAll(go.data(), go.size())) return false;
    }
    if (chunked) {
      for (;;) {
        std::optional<std::string> size = line(s, in, 64);
        if (!size || size->empty() || !std::isxdigit(static_cast<unsigned char>((*size)[0]))) {
          return false;
        }
        size_t count = std::stoul(size->substr(0, 8), nullptr, 16);
        if (count == 0) {
          // Trailers, up to the empty line.
          for (;;) {
            std::optional<std::string> trailer = line(s, in, kMaxHead);
            if (!trailer) return false;
            if (trailer->empty()) break;
          }
          break;
        }
        std::string crlf;
        if (r.body.size() + count > kMaxBody || !take(s, in, count, r.body) ||
            !take(s, in, 2, crlf) || crlf != "\r\n") {
          return false;
        }
      }
    } else if (!r.contentLength.empty()) {
      if (r.contentLength.find_first_not_of("0123456789") != std::string::npos ||
          r.contentLength.size() > 9) {
        return false;
      }
      size_t count = std::stoul(r.contentLength);
      if (count > kMaxBody || !take(s, in, count, r.body)) return false;
    }
    if (lower(r.contentType).rfind("multipart/form-data", 0) == 0) {
      r.files = multipartParts(r.body, parameter(r.contentType, "boundary"));
    }
    return true;
  }

  palvora::testing::TestSocket listen_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's own; joined when the server stops
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  int status_ = 200;
  std::string reply_ = kDefaultReply;
  std::string location_;
};

// A raw TCP server for misbehaving peers: for each connection it reads the request (headers
// and a Content-Length body), writes `reply` and then either closes or holds the connection
// open without a further byte until the server is destroyed.
class RawServer {
 public:
  // Close: close at once; Stall: hold the connection silently; Drip: one byte every 100 ms;
  // Flood: 64 KiB chunks of a chunked body as fast as the peer takes them; Pause: nothing for
  // 600 ms, then eight blanks and close (the end of a body whose length counts them).
  enum class After { Close, Stall, Drip, Flood, Pause };

  RawServer(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
    listen_ = palvora::testing::TestSocket::loopback(true, &port_);
    if (!listen_.valid()) {
      ADD_FAILURE() << "cannot start the raw server";
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

 private:
  // True when the server stops within `milliseconds`.
  bool stopsWithin(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void run() {
    while (!stopping()) {
      if (listen_.waitReadable(50) != 1) continue;
      int peerPort = -1;
      palvora::testing::TestSocket s = listen_.accept(&peerPort);
      if (!s.valid()) continue;
      readRequest(s);
      s.sendAll(reply_.data(), reply_.size());
      if (after_ == After::Stall) {
        held_.push_back(std::move(s));
        continue;
      }
      if (after_ == After::Drip || after_ == After::Flood) feed(s);
      if (after_ == After::Pause && !stopsWithin(600)) s.sendAll("        ", 8);
    }
  }

  // Sends until the peer goes away or the server stops.
  void feed(const palvora::testing::TestSocket& s) {
    const std::string chunk = after_ == After::Flood
                                  ? "10000\r\n" + std::string(0x10000, 'x') + "\r\n"
                                  : std::string(" ");
    while (!(after_ == After::Drip ? stopsWithin(100) : stopping())) {
      if (!s.sendAll(chunk.data(), chunk.size())) return;
    }
  }

  void readRequest(const palvora::testing::TestSocket& s) {
    std::string in;
    char buffer[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (stopping()) return;
      int ready = s.waitReadable(50);
      if (ready < 0) return;
      if (ready == 0) continue;
      long n = s.receive(buffer, sizeof(buffer));
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
      end = in.find("\r\n\r\n");
    }
    std::string head = lower(in.substr(0, end));
    size_t at = head.find("content-length:");
    size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    size_t have = in.size() - end - 4;
    while (have < want) {
      long n = s.receive(buffer, sizeof(buffer));
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
  }

  std::string reply_;
  After after_;
  palvora::testing::TestSocket listen_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
  std::vector<palvora::testing::TestSocket> held_;
};

// One server for the suite, so that connections kept open from one test to the next are seen.
class TransportSocketTest : public palvora::testing::UnitTest {
 protected:
  static void SetUpTestSuite() { shared = new LocalServer(); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    UnitTest::SetUp();
    palvora::platform::setTransport(palvora::platform::detail::makeDefaultTransport());
    server.reset();
  }
  void TearDown() override {
    PalvoraClient::setOptions(PalvoraClientOptions{});
    UnitTest::TearDown();
  }

  static LocalServer* shared;
  std::shared_ptr<PalvoraClient> client = PalvoraClient::sharedInstance();
  LocalServer& server = *shared;
};
LocalServer* TransportSocketTest::shared = nullptr;

// Header names the transport may send besides Content-Type. WinHTTP states the connection's
// keep-alive itself on every read (a hop-by-hop header, which HTTP/1.1 implies anyway).
bool expectedHeader(const std::string& name) {
  static const std::set<std::string> allowed = {"Host", "Content-Type", "Content-Length",
#ifdef _WIN32
                                                "Connection"
#endif
  };
  return allowed.count(name) > 0;
}

struct SenderCase {
  const char* name;
  std::function<std::optional<Bytes>(PalvoraClient&, const LocalServer&, Error*)> send;
  const char* method;
  std::string target;
  std::string body;
};

TEST_F(TransportSocketTest, EachSenderArrivesAsSent) {
  const std::string json = "{\"k\":\"v w\"}";
  const SenderCase cases[] = {
      {"GET",
       [](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendHttpGETWithUrlString(s.url("/content/token?path=a/b"), e);
       },
       "GET", "/content/token?path=a/b&" + kSuffix, ""},
      {"POST",
       [&](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendHttpPostWithUrlString(s.url("/content/create"), {{"data", json}}, e);
       },
       "POST", "/content/create?" + kSuffix + "&data=%7B%22k%22%3A%22v%20w%22%7D", ""},
      {"general GET",
       [](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendWithUrl(s.url("/user/search"), {{"q", "it's"}}, "GET", false, e);
       },
       "GET", "/user/search?" + kSuffix + "&q=it's", ""},
      {"general POST",
       [](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendWithUrl(s.url("/content/search"), {{"b", "2"}, {"a", "1"}}, "POST", false, e);
       },
       "POST", "/content/search?" + kSuffix + "&a=1&b=2", ""},
      {"general custom method",
       [](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendWithUrl(s.url("/content/item"), {}, "DELETE", false, e);
       },
       "DELETE", "/content/item?" + kSuffix, ""},
      {"API key",
       [](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendAPIKEYWithUrl(s.url("/push/send"), {{"m", "\xC3\xBC"}}, "POST", false, e);
       },
       "POST", "/push/send?apiKey=test-api-key&sdk=ios&sdkVersion=v.1.1.0&m=%C3%BC", ""},
      {"RPC",
       [](PalvoraClient& c, const LocalServer& s, Error* e) {
         return c.sendForOpenSocialWithUrl(s.url("/rpc"), "site.login",
                                           {{"email", "a@b.example"}, {"pwd", "p/\xC3\xBC"}},
                                           "POST", e);
       },
       "POST", "/rpc?" + kSuffix,
       "{'method':'site.login','params':{\"email\":\"a@b.example\",\"pwd\":\"p/\xC3\xBC\"}}"},
  };
  server.answer(200, "{\"entry\":{\"x\":1}}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = PalvoraError::createIOError();
    std::optional<Bytes> reply = c.send(*client, server, &error);
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(*reply), "{\"entry\":{\"x\":1}}");
    EXPECT_FALSE(error);
    Received got = server.last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.contentType, "application/json");
    EXPECT_EQ(got.contentTypeCount, 1u);
    EXPECT_EQ(got.body, c.body);
    // A POST states its length even when it has no body.
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(got.contentLength, std::to_string(c.body.size()));
    }
    for (const auto& name : got.headerNames) EXPECT_TRUE(expectedHeader(name)) << name;
  }
}

TEST_F(TransportSocketTest, UploadSendsOneFilePartWithTheExactBytes) {
  const Bytes contents[] = {
      Bytes{0xFF, 0xD8, 0x00, '\r', '\n', '-', '-', 'x', '\r', '\n', 0x7F, 0xFF, 0xD9},
      Bytes{},
  };
  for (const Bytes& content : contents) {
    SCOPED_TRACE(content.size());
    std::optional<Bytes> reply =
        client->sendWithHttpBoddy(content, server.url("/photo/upload"), {{"id", "a b"}}, "GET");
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(*reply), LocalServer::kDefaultReply);
    Received got = server.last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/photo/upload?" + kSuffix + "&id=a%20b");
    EXPECT_EQ(got.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << got.contentType;
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].name, "Filedata");
    EXPECT_EQ(got.files[0].filename, "file.jpg");
    EXPECT_EQ(got.files[0].contentType, "image/jpeg");
    EXPECT_EQ(got.files[0].content, text(content));
  }
}

TEST_F(TransportSocketTest, PlainGetCarriesNoHeaderAndAnErrorPageKeepsItsStatus) {
  auto transport = palvora::platform::transport();
  palvora::platform::HttpRequest request;
  request.method = "GET";
  request.url = server.url("/photos/p_big.jpg");
  server.answer(200, std::string("\xFF\xD8photo\x00\xFF\xD9", 10));
  palvora::platform::HttpReply photo = transport->perform(request);
  ASSERT_TRUE(photo.received());
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(text(photo.body), std::string("\xFF\xD8photo\x00\xFF\xD9", 10));
  EXPECT_EQ(photo.header("content-type"), "application/json");
  Received got = server.last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/photos/p_big.jpg");
  EXPECT_EQ(got.contentTypeCount, 0u);

  server.answer(404, "{\"error\":\"not found\"}");
  request.url = server.url("/photos/missing.jpg");
  palvora::platform::HttpReply missing = transport->perform(request);
  ASSERT_TRUE(missing.received());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(text(missing.body), "{\"error\":\"not found\"}");
}

// The senders hand back whatever body arrives, whatever the status; a redirect is a reply
// like any other and is not followed.
TEST_F(TransportSocketTest, StatusIsNotExaminedAndRedirectsAreNotFollowed) {
  struct StatusCase {
    int status;
    std::string location;
  };
  const StatusCase cases[] = {{500, ""}, {404, ""}, {302, "/elsewhere"}, {204, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string body = c.status == 204 ? "" : "{\"code\":" + std::to_string(c.status) + "}";
    server.answer(c.status, body, c.location.empty() ? "" : server.url(c.location));
    size_t before = server.received().size();
    Error error = PalvoraError::createIOError();
    std::optional<Bytes> reply = client->sendHttpGETWithUrlString(server.url("/status"), &error);
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(*reply), body);
    EXPECT_FALSE(error);
    EXPECT_EQ(server.received().size(), before + 1);
  }
}

// Reads from one thread share its connection. A request that changes something never reuses
// one (libcurl would send it again by itself if a reused connection turned out dead): each
// goes on a connection of its own.
TEST_F(TransportSocketTest, ReadsShareOneConnectionAndWritesGoOnAFreshOne) {
  // The first request may find the connection of an earlier test idled out by the server.
  ASSERT_TRUE(client->sendHttpGETWithUrlString(server.url("/warm")));
  server.reset();
  palvora::platform::HttpRequest fetch;
  fetch.method = "GET";
  fetch.url = server.url("/photo.jpg");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->sendHttpGETWithUrlString(server.url("/get")));
    ASSERT_TRUE(client->sendWithUrl(server.url("/search"), {}, "GET", false));
    ASSERT_TRUE(palvora::platform::transport()->perform(fetch).received());
  }
  std::set<int> readPorts;
  for (const auto& r : server.received()) readPorts.insert(r.remotePort);
  EXPECT_EQ(server.received().size(), 9u);
  EXPECT_EQ(readPorts.size(), 1u);

  server.reset();
  ASSERT_TRUE(client->sendHttpPostWithUrlString(server.url("/post"), {{"i", "1"}}));
  ASSERT_TRUE(client->sendForOpenSocialWithUrl(server.url("/rpc"), "site.login", {}, "POST"));
  ASSERT_TRUE(client->sendWithHttpBoddy(bytes("jpeg"), server.url("/upload"), {}, "GET"));
  ASSERT_TRUE(client->sendWithUrl(server.url("/item"), {}, "DELETE", false));
  EXPECT_EQ(server.received().size(), 4u);
  if (palvora::testing::runningUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP keeps one connection pool for every session of a process, "
                    "so a write may go on an idle read connection (each is still sent once, "
                    "as counted above)";
  }
  std::set<int> seen = readPorts;
  for (const auto& r : server.received()) {
    EXPECT_TRUE(seen.insert(r.remotePort).second) << r.target << " reused a connection";
  }
}

// Threads send at once through the one transport; each gets its own reply, and each thread's
// handle goes away with the thread.
TEST_F(TransportSocketTest, ConcurrentThreadsEachGetTheirOwnReplies) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::string path = "/echo/" + std::to_string(t) + "/" + std::to_string(i);
        std::optional<Bytes> reply = client->sendHttpGETWithUrlString(server.url(path));
        if (!reply || text(*reply) != path + "?" + kSuffix) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<int> ports;
  for (const auto& r : server.received()) ports.insert(r.remotePort);
  EXPECT_EQ(server.received().size(), static_cast<size_t>(kThreads * kRequests));
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads));
}

// Every way a reply can fail to arrive whole is a transport failure with its reason: the GET
// sender reports IO_EXCEPTION whose detail says what happened, with the address and the
// token hidden; the upload gives nothing; the transport reports the kind of failure.
TEST_F(TransportSocketTest, IncompleteRepliesAreTransportFailuresWithTheirReason) {
  using palvora::platform::TransportFailure;
  // A bound socket that never listens: connections to its port are refused.
  int refusedPort = 0;
  palvora::testing::TestSocket refused =
      palvora::testing::TestSocket::loopback(false, &refusedPort);
  ASSERT_TRUE(refused.valid());
  const std::string refusedBase = "http://127.0.0.1:" + std::to_string(refusedPort);

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  RawServer truncated(head + "Content-Length: 100\r\n\r\n{\"entry\":", RawServer::After::Close);
  RawServer nothing("", RawServer::After::Close);
  RawServer badChunks(head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"en\r\n",
                      RawServer::After::Close);
  RawServer stalled(head + "Content-Length: 100\r\n\r\n{\"entry\":", RawServer::After::Stall);
  RawServer dripping(head + "Content-Length: 1000\r\n\r\n", RawServer::After::Drip);
  RawServer endless(head + "Transfer-Encoding: chunked\r\n\r\n", RawServer::After::Flood);
  RawServer huge(head + "Content-Length: 4000\r\n\r\n" + std::string(4000, ' '),
                 RawServer::After::Close);
  PalvoraClientOptions options;
  options.inactivityTimeout = std::chrono::seconds(1);
  options.deadline = std::chrono::milliseconds(2500);
  options.maxReplyBytes = 3000;
  PalvoraClient::setOptions(options);

  struct FailureCase {
    const char* name;
    std::string base;
    TransportFailure failure;
    const char* words;
    PalvoraError::Kind kind;
    bool retryable;
    const char* wineDiffers = nullptr;  // why Wine's WinHTTP cannot show this case
  };
  using Kind = PalvoraError::Kind;
  const FailureCase cases[] = {
      {"connection refused", refusedBase, TransportFailure::Refused, "refused", Kind::Refused,
       true},
      {"closed after 10 of 100 body bytes", truncated.url(""), TransportFailure::ConnectionLost,
       "connection lost", Kind::Unreadable, true},
      {"closed before any reply", nothing.url(""), TransportFailure::ConnectionLost,
       "connection lost", Kind::Unreadable, true},
      {"closed inside a chunked body", badChunks.url(""), TransportFailure::ConnectionLost,
       "connection lost", Kind::Unreadable, true,
       "Wine's WinHTTP reads a chunked body cut short by the close as complete"},
      {"stalled inside the body", stalled.url(""), TransportFailure::Inactivity, "inactivity",
       Kind::Inactivity, true},
      {"a byte every 100 ms", dripping.url(""), TransportFailure::Deadline, "deadline",
       Kind::Deadline, false},
      {"an endless chunked body", endless.url(""), TransportFailure::TooLarge, "too large",
       Kind::TooLarge, false},
      {"a body over the cap", huge.url(""), TransportFailure::TooLarge, "too large", Kind::TooLarge,
       false},
  };
  auto transport = palvora::platform::transport();
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wineDiffers && palvora::testing::runningUnderWine()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + c.wineDiffers;
      continue;
    }
    Error error;
    EXPECT_FALSE(client->sendHttpGETWithUrlString(c.base + "/get", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, PalvoraError::createIOError());
    EXPECT_EQ(error->httpStatus(), 0);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->retryable(), c.retryable);
    EXPECT_NE(error->detail().find(c.words), std::string::npos) << error->detail();
    EXPECT_NE(error->detail().find("GET " + c.base + "/get?st=***&"), std::string::npos)
        << error->detail();
    EXPECT_EQ(error->detail().find("test-api-key"), std::string::npos) << error->detail();
    Error untouched;
    EXPECT_FALSE(
        client->sendWithHttpBoddy(bytes("jpeg"), c.base + "/upload", {}, "GET", &untouched));
    EXPECT_FALSE(untouched);
    palvora::platform::HttpRequest fetch;
    fetch.method = "GET";
    fetch.url = c.base + "/photo.jpg";
    fetch.inactivityTimeout = options.inactivityTimeout;
    fetch.deadline = options.deadline;
    fetch.maxReplyBytes = options.maxReplyBytes;
    EXPECT_EQ(transport->perform(fetch).failure, c.failure);
  }

  // The same thread's handle still works afterwards.
  EXPECT_TRUE(client->sendHttpGETWithUrlString(server.url("/after")));
  if (!skipped.empty()) GTEST_SKIP() << "the other cases passed; not shown under Wine: " << skipped;
}

// The inactivity limit holds to well under a second: a 600 ms pause inside a body ends a
// request with a 250 ms limit (as inactivity), and one with a 1 s limit gets the whole reply.
TEST_F(TransportSocketTest, TheInactivityLimitHoldsBelowASecond) {
  RawServer paused(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 10\r\n\r\n{}",
      RawServer::After::Pause);
  struct Case {
    std::chrono::milliseconds limit;
    bool ends;
  };
  for (const Case& c :
       {Case{std::chrono::milliseconds(250), true}, Case{std::chrono::milliseconds(1000), false}}) {
    SCOPED_TRACE(c.limit.count());
    PalvoraClientOptions options;
    options.inactivityTimeout = c.limit;
    options.deadline = std::chrono::seconds(5);
    PalvoraClient::setOptions(options);
    Error error;
    auto body = client->sendHttpGETWithUrlString(paused.url("/get"), &error);
    if (c.ends) {
      EXPECT_FALSE(body);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), PalvoraError::Kind::Inactivity) << error->detail();
    } else {
      EXPECT_FALSE(error) << error->detail();
      ASSERT_TRUE(body);
      EXPECT_EQ(std::string(body->begin(), body->end()), "{}        ");
    }
  }
}

// A HEAD reply ends with its headers even when they announce a body length.
TEST_F(TransportSocketTest, HeadEndsWithTheHeaders) {
  PalvoraClientOptions options;
  options.inactivityTimeout = std::chrono::seconds(1);
  PalvoraClient::setOptions(options);
  Error error = PalvoraError::createIOError();
  std::optional<Bytes> reply = client->sendWithUrl(server.url("/item"), {}, "HEAD", false, &error);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->empty());
  EXPECT_FALSE(error);
  EXPECT_EQ(server.last().method, "HEAD");
}

// The thread's handle is reused: a bodiless request after a POST with a body must not inherit
// the POST's length and body pointer (the bytes would come from the earlier, freed request).
TEST_F(TransportSocketTest, ABodilessRequestAfterAPostCarriesNoBody) {
  auto transport = palvora::platform::transport();
  for (const char* method : {"DELETE", "HEAD", "GET"}) {
    SCOPED_TRACE(method);
    server.reset();
    {
      palvora::platform::HttpRequest post;
      post.method = "POST";
      post.url = server.url("/content/create");
      post.contentType = "application/json";
      const std::string body = "{\"a previous body\":1}";
      post.body = Bytes(body.begin(), body.end());
      ASSERT_TRUE(transport->perform(post).received());
    }
    palvora::platform::HttpRequest next;
    next.method = method;
    next.url = server.url("/content/item");
    ASSERT_TRUE(transport->perform(next).received());
    const Received last = server.last();
    EXPECT_EQ(last.method, method);
    EXPECT_TRUE(last.contentLength.empty() || last.contentLength == "0") << last.contentLength;
    EXPECT_EQ(last.body, "");
  }
}

TEST_F(TransportSocketTest, MalformedRequestsFailWithoutReachingTheServer) {
  auto transport = palvora::platform::transport();
  auto request = [](std::string method, std::string url, std::string contentType) {
    palvora::platform::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.contentType = std::move(contentType);
    return r;
  };
  const palvora::platform::HttpRequest cases[] = {
      request("GE T", server.url("/a"), "application/json"),
      request("", server.url("/a"), "application/json"),
      request("POST\r\nX-Injected: 1", server.url("/a"), "application/json"),
      request("GET", server.url("/a"), "application/json\r\nX-Injected: 1"),
      request("GET", "ftp://127.0.0.1/a", "application/json"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_EQ(transport->perform(c).failure, palvora::platform::TransportFailure::InvalidRequest);
  }
  EXPECT_TRUE(server.received().empty());
}

// The reply keeps the final block's headers as they came and reads them by name in any case:
// an interim 100 block is dropped, the first of two headers of one name wins, and a folded
// line and a line without a name are not headers.
TEST(HttpHeaders, TheFinalBlockIsReadByNameInAnyCase) {
  // Wine's WinHTTP fails a reply with an interim block (error 12152), and a folded line or a
  // line without a name ends its header parsing: there the reply has neither, and the rest of
  // the same expectations hold.
  const bool wine = palvora::testing::runningUnderWine();
  RawServer server(
      std::string(wine ? "" : "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n") +
          "HTTP/1.1 503 Service Unavailable\r\nRetry-After:  7 \r\nX-Twice: first\r\n" +
          (wine ? "" : " folded: part\r\n") + "X-Twice: second\r\n" +
          (wine ? "" : ": no name\r\n") + "Content-Length: 2\r\n\r\n{}",
      RawServer::After::Close);
  palvora::platform::HttpRequest request;
  request.method = "GET";
  request.url = server.url("/a");
  palvora::platform::HttpReply reply = palvora::platform::transport()->perform(request);
  ASSERT_TRUE(reply.received()) << reply.failureText;
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(text(reply.body), "{}");
  EXPECT_EQ(reply.header("retry-after"), "7");
  EXPECT_EQ(reply.header("RETRY-after"), "7");
  EXPECT_EQ(reply.header("x-twice"), "first");
  EXPECT_EQ(reply.header("x-interim"), std::nullopt);
  EXPECT_EQ(reply.header("folded"), std::nullopt);
  EXPECT_EQ(reply.header("retry"), std::nullopt);
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reply.headers.list(), (List{{"retry-after", "7"},
                                        {"x-twice", "first"},
                                        {"x-twice", "second"},
                                        {"content-length", "2"}}));
  if (wine) {
    GTEST_SKIP() << "the rest passed; not shown under Wine: an interim 100 block (Wine's WinHTTP "
                    "fails the reply with error 12152), a folded line and a line without a name "
                    "(either ends Wine's header parsing)";
  }
}

}  // namespace
