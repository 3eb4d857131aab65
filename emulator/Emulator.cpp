/*
 * Runs an HTTP server over httplib whose replies can be delayed, cut short or withheld on request.
 * One pool thread serves a connection: HttpServer reads each request line through
 * ConnectionStream, lets httplib parse and route the request, and closes the socket at the end.
 * Handlers added with get() or post() pass through wrap(), which applies latency and faults, and
 * then through authentication; publicGet() skips the latter. A fault reaches the stream through
 * the thread-local tConnection, so handlers must run on the thread that reads. start() binds and
 * waits for the accept loop; stop() wakes sleeping handlers before it joins the server thread.
 */
#include "emulator/Emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>

#include "emulator/Routes.h"
#include "palvora/PalvoraMobileConstants.h"

namespace palvora::emulator {

namespace {

using Clock = std::chrono::steady_clock;

// The longest request line httplib itself accepts; longer paths (not queries) get its 414.
constexpr std::size_t kHttplibLineLimit = 8000;
// How much of an over-long request line is kept for the request log.
constexpr std::size_t kLoggedPrefix = 4096;
// Over-long request lines are drained (so the client reads the refusal) up to this size.
constexpr std::size_t kDrainLimit = std::size_t{64} << 20;
constexpr std::size_t kHeaderDrainLimit = std::size_t{64} << 10;

// One accepted connection as httplib reads and writes it.
//
// Debian's httplib is a compiled library whose request-line limit is fixed at 8 KiB, but
// content JSON travels in the query, so the emulator reads each request line itself: it
// keeps the raw target, hands httplib the line with the query removed, and puts the raw
// target and its parameters back into the request before routing (restore()).
//
// Faults: once armed, everything httplib writes for the current request is captured instead
// of sent; finishFault() then sends nothing (drop) or the headers and half the body
// (truncate), and the connection is closed.
class ConnectionStream : public httplib::Stream {
 public:
  enum class Fault { None, Drop, Truncate };
  // Closed also covers a time-out, a receive error and a refused request too large to drain; in
  // those cases no reply is sent.
  enum class Line { Ready, Closed, TooLong };

  ConnectionStream(int fd, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  // Buffered bytes have to count as readable: filling the buffer may already have taken the
  // headers and the body off the socket, and poll() would then wait for data that never comes.
  bool is_readable() const override {
    return pos_ < buf_.size() || waitFor(POLLIN, readTimeoutMs_);
  }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeoutMs_); }

  // Hands out what takeRequestLine() read ahead before touching the socket, so the bytes keep
  // their order. One call never mixes the two sources, so it may return fewer bytes than asked;
  // from the socket, 0 means the peer closed and -1 an error or time-out.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (!waitFor(POLLIN, readTimeoutMs_)) return -1;
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // With a fault armed the whole size is reported as written, so httplib finishes the reply as
  // usual while nothing reaches the client. Otherwise one send() may take only part of the data,
  // and the count returned says how much.
  ssize_t write(const char* ptr, size_t size) override {
    if (fault_ != Fault::None) {
      captured_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!waitFor(POLLOUT, writeTimeoutMs_)) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      describe(address, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      describe(address, ip, port);
    }
  }

  socket_t socket() const override { return fd_; }

  bool hasBuffered() const { return pos_ < buf_.size(); }

  // Reads the next request line and replaces it, in the buffer, by the line httplib parses.
  Line takeRequestLine(std::size_t maxBytes) {
    // State left by the previous request on this connection is cleared first; a target_ kept from
    // it would otherwise be restored into a request whose line rewrite() leaves alone.
    fault_ = Fault::None;
    captured_.clear();
    target_.reset();
    rejectedMethod_.clear();
    rejectedTarget_.clear();

    std::size_t scanned = 0;  // bytes after pos_ known to hold no line end
    for (;;) {
      // The search starts behind the bytes already scanned, so a long line that arrives in many
      // pieces is not searched from its start each time. scanned counts from pos_ and stays right
      // when fill() resets pos_, because that happens only with nothing unread and scanned at 0.
      std::size_t nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        if (line.size() > maxBytes) {
          keepRejected(line);
          return drainHeaders() ? Line::TooLong : Line::Closed;
        }
        rewrite(line);
        return Line::Ready;
      }
      if (buf_.size() - pos_ > maxBytes) {
        // Keep the start for the log, read past the rest so the client gets the refusal.
        keepRejected(buf_.substr(pos_, kLoggedPrefix));
        return drainLine() && drainHeaders() ? Line::TooLong : Line::Closed;
      }
      scanned = buf_.size() - pos_;
      if (!fill()) return Line::Closed;
    }
  }

  const std::string& rejectedMethod() const { return rejectedMethod_; }
  const std::string& rejectedTarget() const { return rejectedTarget_; }

  // Puts the raw target and its parameters back into the parsed request.
  void restore(httplib::Request& request) const {
    // There is nothing to put back when rewrite() left the line as it came; httplib refuses such a
    // request itself.
    if (!target_) return;
    request.target = *target_;
    request.params.clear();
    std::size_t q = target_->find('?');
    if (q != std::string::npos) {
      for (auto& [key, value] : parseQuery(target_->substr(q + 1))) {
        request.params.emplace(std::move(key), std::move(value));
      }
    }
  }

  void arm(Fault fault) { fault_ = fault; }
  bool faulted() const { return fault_ != Fault::None; }

  // Sends what the armed fault lets through of the captured response.
  void finishFault() {
    if (fault_ == Fault::Truncate) {
      std::size_t end = captured_.find("\r\n\r\n");
      // This half of everything captured is the cut for a reply without a body. With 100 bytes of
      // headers and a body of 50, end is 96 and cut becomes 100 + 25 = 125, so the client gets
      // every header, with a Content-Length of 50, and then only 25 bytes.
      std::size_t cut = captured_.size() / 2;
      if (end != std::string::npos && captured_.size() > end + 4) {
        std::size_t body = captured_.size() - end - 4;
        cut = end + 4 + body / 2;
      }
      sendAll(captured_.data(), cut);
    }
    captured_.clear();
  }

  bool sendAll(const char* data, std::size_t size) {
    while (size > 0) {
      if (!waitFor(POLLOUT, writeTimeoutMs_)) return false;
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  // For an address of another family ip becomes empty and port keeps its value. The text for the
  // remote side ends up in request.remote_addr, which the admin endpoints check for loopback.
  static void describe(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  // A hang-up or socket error also makes poll() return a positive count, so true does not promise
  // data; the recv() or send() that follows reports the failure. A time-out gives false.
  bool waitFor(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int rc = ::poll(&p, 1, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  // One receive into the buffer; false on end of stream, error or time-out.
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (!waitFor(POLLIN, readTimeoutMs_)) return false;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Expects pos_ just behind the line. "GET /a?b=1 HTTP/1.1" is split at its first and last space:
  // target_ keeps "/a?b=1" and the buffer gets "GET /a HTTP/1.1", followed by the headers.
  // Splitting at the last space keeps spaces inside the target part of it.
  void rewrite(const std::string& line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t first = text.find(' ');
    std::size_t last = text.rfind(' ');
    if (first == std::string::npos || first == last) {
      // Not "METHOD TARGET VERSION": httplib refuses it with 400 as it is.
      buf_.insert(pos_, line);
      return;
    }
    std::string target = text.substr(first + 1, last - first - 1);
    std::string path = target.substr(0, target.find('?'));
    // Only the path counts here, as the query is cut off before httplib sees the line. An
    // over-long path goes back unchanged, target_ stays empty, and httplib answers 414.
    if (path.size() > kHttplibLineLimit) {
      buf_.insert(pos_, line);
      return;
    }
    target_ = target;
    std::string shortLine = text.substr(0, first + 1) + path + text.substr(last) + "\r\n";
    buf_.erase(0, pos_);
    buf_.insert(0, shortLine);
    pos_ = 0;
  }

  // Works on the first 4096 bytes only. Without a space, find() gives npos and min() turns that
  // into 16, so such a line is logged as a method of at most 16 characters with an empty target.
  void keepRejected(const std::string& line) {
    std::string text = line.substr(0, kLoggedPrefix);
    std::size_t space = text.find(' ');
    rejectedMethod_ = text.substr(0, std::min<std::size_t>(space, 16));
    if (space != std::string::npos) {
      std::string rest = text.substr(space + 1);
      rejectedTarget_ = rest.substr(0, rest.find(' '));
    }
  }

  // Reads and discards the rest of an over-long request line.
  bool drainLine() {
    // Each round throws the buffer away and only counts its bytes, so memory does not grow with
    // the length of the line.
    std::size_t drained = 0;
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        return true;
      }
      drained += buf_.size() - pos_;
      buf_.clear();
      pos_ = 0;
      if (drained > kDrainLimit || !fill()) return false;
    }
  }

  // Reads and discards the header block of a refused request.
  bool drainHeaders() {
    std::size_t total = 0;
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl == std::string::npos) {
        total += buf_.size() - pos_;
        buf_.clear();
        pos_ = 0;
        if (total > kHeaderDrainLimit || !fill()) return false;
        continue;
      }
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      total += line.size();
      if (line == "\r\n" || line == "\n") return true;
      if (total > kHeaderDrainLimit) return false;
    }
  }

  int fd_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<std::string> target_;
  Fault fault_ = Fault::None;
  std::string captured_;
  std::string rejectedMethod_;
  std::string rejectedTarget_;
};

// The connection the current thread serves (handlers run on the thread that reads).
thread_local ConnectionStream* tConnection = nullptr;

// A unit is used only when it divides the size evenly, so the limit in a message is exact: 1048576
// gives "1 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string describeSize(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string errorBody(const std::string& message) {
  nlohmann::json body;
  body[MC_CONTENT_ERROR][MC_CONTENT_MESSAGE] = message;
  return jsonText(body);
}

// Gives a value only when the whole text is a number in the range: "12x" stops after 2 of 3
// characters and is refused. stoi() throws on text without digits and on overflow, such as
// "9999999999", which passes the length check; both become nullopt.
std::optional<int> parseInt(const std::optional<std::string>& text, int low, int high) {
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(*text, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != text->size() || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

// --- the HTTP server ----------------------------------------------------------------------

class Emulator::HttpServer : public httplib::Server {
 public:
  explicit HttpServer(Emulator& owner) : owner_(owner) {}

 private:
  // Serves one accepted connection: keep-alive requests in turn, each request line read by
  // ConnectionStream first (see there), faults finished, and the socket closed at the end.
  bool process_and_close_socket(socket_t sock) override {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionStream stream(
        sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
        static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    tConnection = &stream;
    bool ok = false;
    std::size_t remaining = keep_alive_max_count_;
    while (remaining > 0 && waitForRequest(stream)) {
      ConnectionStream::Line line = stream.takeRequestLine(owner_.options_.maxUrlBytes);
      if (line == ConnectionStream::Line::Closed) break;
      if (line == ConnectionStream::Line::TooLong) {
        owner_.logRejectedLine(stream.rejectedMethod(), stream.rejectedTarget());
        std::string body = errorBody("request line too long (limit " +
                                     describeSize(owner_.options_.maxUrlBytes) + ")");
        std::string reply =
            "HTTP/1.1 414 URI Too Long\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        stream.sendAll(reply.data(), reply.size());
        break;
      }
      // On the last request allowed, httplib is told to close, so its reply tells the client not
      // to send another here.
      bool closeConnection = remaining == 1;
      bool connectionClosed = false;
      // The callback runs after httplib has parsed the shortened request and before it picks a
      // handler, so handlers and the request log see the full target and parameters.
      ok = process_request(stream, closeConnection, connectionClosed,
                           [&stream](httplib::Request& request) { stream.restore(request); });
      // Comes before the check of ok: the captured reply has to be cut or dropped in either case,
      // and the connection cannot be reused, because the client never got a complete reply.
      if (stream.faulted()) {
        stream.finishFault();
        break;
      }
      if (!ok || connectionClosed) break;
      --remaining;
    }
    // The pool thread lives on after this function, so the pointer to the local stream must not
    // stay behind.
    tConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the next request of a kept-alive connection, giving up when the server stops.
  bool waitForRequest(ConnectionStream& stream) {
    // A client may send its next request without waiting for the reply, and that request may
    // already be in the buffer, where poll() cannot see it.
    if (stream.hasBuffered()) return true;
    auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    // Polling in steps of 100 ms lets an idle connection notice soon that the server socket is
    // gone; one long poll would hold up shutdown until the keep-alive time-out.
    while (svr_sock_ != INVALID_SOCKET) {
      pollfd p{stream.socket(), POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  }

  Emulator& owner_;
};

// --- the emulator -------------------------------------------------------------------------

Emulator::Emulator(Options options) : options_(std::move(options)) {
  if (options_.apiKeys.empty()) throw std::invalid_argument("at least one API key is needed");
  std::set<std::string> seen;
  for (const std::string& key : options_.apiKeys) {
    if (key.empty() || key.size() > 256)
      throw std::invalid_argument("an API key must be 1 to 256 characters");
    for (char c : key) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
          c == '&' || c == '?' || c == '#' || c == '%') {
        throw std::invalid_argument("an API key may hold only printable ASCII without & ? # %");
      }
    }
    if (!seen.insert(key).second) throw std::invalid_argument("an API key was given twice");
    std::string digest = sha256Hex(key);
    // size() is read before push_back(), so it is the index the new entry will get. The first 16
    // hex digits of the digest become the application's site, which therefore stays the same for
    // the same key across restarts.
    appByKeyDigest_[digest] = apps_.size();
    apps_.push_back(App{key, digest.substr(0, 16)});
  }
  if (options_.threads < 1) throw std::invalid_argument("threads must be at least 1");
  if (options_.maxUrlBytes < 1024)
    throw std::invalid_argument("the URL limit must be at least 1 KiB");

  store_ = std::make_unique<Store>(options_.dataDir);
  sessions_ = std::make_unique<Sessions>(*store_);
  content_ = std::make_unique<ContentRepository>(*store_);

  if (options_.requestLog) {
    // The log holds security tokens: readable by the user only.
    int fd = ::open(options_.requestLog->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
      throw std::invalid_argument("cannot open the request log " + options_.requestLog->string());
    log_ = ::fdopen(fd, "a");
    if (!log_) {
      ::close(fd);
      throw std::invalid_argument("cannot open the request log " + options_.requestLog->string());
    }
  }

  server_ = std::make_unique<HttpServer>(*this);
  int threads = options_.threads;
  // httplib owns the pool returned here. A connection holds its thread until it closes, idle
  // keep-alive time and stalls included, so the number of threads bounds how many connections are
  // served at once.
  server_->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<size_t>(threads));
  };
  server_->set_payload_max_length(options_.maxBodyBytes);
  server_->set_keep_alive_max_count(100);
  server_->set_keep_alive_timeout(5);
  server_->set_read_timeout(10);
  server_->set_write_timeout(10);
  const std::size_t maxBody = options_.maxBodyBytes;
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [maxBody](const httplib::Request&, httplib::Response& response) {
        // httplib also calls this for errors that handlers answered themselves; their message is
        // kept, and only replies without a body get a generic one.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message;
        switch (response.status) {
          case 400:
            message = "malformed request";
            break;
          case 404:
            message = "no endpoint at this path";
            break;
          case 413:
            message = "request body too large (limit " + describeSize(maxBody) + ")";
            break;
          case 414:
            message = "request path too long";
            break;
          default:
            message = "the request failed";
            break;
        }
        replyError(response, response.status, message);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          std::cerr << "palvora-emulator: internal error: " << e.what() << "\n";
        } catch (...) {
          std::cerr << "palvora-emulator: internal error\n";
        }
        replyError(response, 500, "internal error");
      });
  // Runs once for every reply httplib writes, after the body was read: the request log.
  server_->set_post_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Content-Type-Options", "nosniff");
        // Lines refused as too long never get here, so logRejectedLine() records those.
        logRequest(request);
      });

  registerFrameRoutes();
  registerAllRoutes(*this);
}

// stop() joins the server thread, and httplib ends its pool before that thread returns, so no
// handler can still write to the log when it is closed.
Emulator::~Emulator() {
  stop();
  if (log_) std::fclose(log_);
}

// A second call while running does nothing and returns true. With port 0 the system picks a free
// port, which url() then reports; if binding fails, error, when given, gets the message and no
// thread is started.
bool Emulator::start(std::string* error) {
  if (started_) return true;
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    if (error) {
      *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
               (options_.port != 0 ? " (is the port taken by another program, perhaps an "
                                     "emulator already running? stop it or pass another --port)"
                                   : "");
    }
    return false;
  }
  port_ = port;
  // The flag is set after listening has ended; it frees the loop below if the accept loop quits
  // before it is seen running. It is shared because the thread usually writes it long after
  // start() has returned.
  auto listening = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, listening] {
    server_->listen_after_bind();
    listening->store(true);
  });
  // httplib's stop() only acts on a running server: wait until its accept loop runs.
  while (!server_->is_running() && !listening->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  started_ = true;
  return true;
}

// stopping_ is set under the mutex so that a waiter which has just tested it cannot miss the
// notification. It comes before the join, because a stalled handler would otherwise hold its pool
// thread for the full time, up to 600 seconds when set through the admin endpoint. A repeated call
// finds started_ false and skips the join. A call from a handler would wait for its own thread to
// end.
void Emulator::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stopCondition_.notify_all();
  if (started_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    started_ = false;
  }
}

// Returns when a stop has been asked for, at once if that already happened; the server thread may
// still be finishing then.
void Emulator::waitUntilStopped() {
  std::unique_lock<std::mutex> lock(stopMutex_);
  stopCondition_.wait(lock, [this] { return stopping_; });
}

std::string Emulator::url() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_);
}

// True when the full time passed, false when stop() cut it short.
bool Emulator::sleepUnlessStopping(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return !stopCondition_.wait_for(lock, std::chrono::milliseconds(ms),
                                  [this] { return stopping_; });
}

const App* Emulator::appForApiKey(const std::string& key) const {
  auto found = appByKeyDigest_.find(sha256Hex(key));
  return found == appByKeyDigest_.end() ? nullptr : &apps_[found->second];
}

// apiKey is read only if the security token parameter is absent; an empty one counts as no token.
// An API key gives a Caller without a user id, which stands for the application itself, and a
// session token gives one with the session's user id.
std::optional<Caller> Emulator::authenticate(const httplib::Request& request) {
  std::optional<std::string> token = param(request, MC_PALVORA_USER_SECURITY_TOKEN);
  if (!token) token = param(request, "apiKey");
  if (!token || token->empty()) return std::nullopt;
  if (const App* app = appForApiKey(*token)) return Caller{app->site, std::nullopt};
  if (std::optional<Session> session = sessions_->resolve(*token)) {
    return Caller{session->app, session->userId};
  }
  return std::nullopt;
}

std::string Emulator::issueUserToken(const std::string& app, const std::string& userId) {
  return sessions_->issueUserToken(app, userId);
}

// Latency and faults come first, so a dropped or stalled request never runs its handler and
// changes no data.
httplib::Server::Handler Emulator::wrap(PublicHandler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& request,
                                              httplib::Response& response) {
    if (!applyLatencyAndFaults(request)) return;
    handler(request, response);
  };
}

namespace {

PublicHandler authenticated(Emulator& emulator, Handler handler) {
  return [&emulator, handler = std::move(handler)](const httplib::Request& request,
                                                   httplib::Response& response) {
    std::optional<Caller> caller = emulator.authenticate(request);
    if (!caller) {
      bool given = request.has_param(MC_PALVORA_USER_SECURITY_TOKEN) || request.has_param("apiKey");
      replyError(response, 401, given ? "unknown security token" : "missing security token (st)");
      return;
    }
    handler(request, response, *caller);
  };
}

}  // namespace

void Emulator::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, wrap(authenticated(*this, std::move(handler))));
}

void Emulator::post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, wrap(authenticated(*this, std::move(handler))));
}

void Emulator::publicGet(const std::string& pattern, PublicHandler handler) {
  server_->Get(pattern, wrap(std::move(handler)));
}

// Replaces a fault already set for the path, its remaining count included. The key is compared
// with the request path without its query and must match exactly.
void Emulator::addFault(const std::string& path, FaultMode mode, int count, int stallMs) {
  std::lock_guard<std::mutex> lock(faultMutex_);
  faults_[path] = Fault{mode, count, stallMs};
}

void Emulator::clearFaults() {
  std::lock_guard<std::mutex> lock(faultMutex_);
  faults_.clear();
}

int Emulator::armedFaults() {
  std::lock_guard<std::mutex> lock(faultMutex_);
  int total = 0;
  for (const auto& [path, fault] : faults_) total += fault.remaining;
  return total;
}

// Returns whether the handler should run. For Truncate it does, so its changes are made though the
// client gets only half the reply body.
bool Emulator::applyLatencyAndFaults(const httplib::Request& request) {
  if (options_.latencyMs > 0) sleepUnlessStopping(options_.latencyMs);
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(faultMutex_);
    auto found = faults_.find(request.path);
    if (found != faults_.end()) {
      // Copied because the entry may be erased next, and because the stall below must not hold the
      // mutex. With a count of 2 the first request leaves 1 and the second erases the entry.
      fault = found->second;
      if (--found->second.remaining <= 0) faults_.erase(found);
    }
  }
  if (!fault || !tConnection) return true;
  switch (fault->mode) {
    case FaultMode::Drop:
      tConnection->arm(ConnectionStream::Fault::Drop);
      return false;
    case FaultMode::Stall:
      sleepUnlessStopping(fault->stallMs);
      tConnection->arm(ConnectionStream::Fault::Drop);
      return false;
    case FaultMode::Truncate:
      tConnection->arm(ConnectionStream::Fault::Truncate);
      return true;
  }
  return true;
}

// --- request log --------------------------------------------------------------------------

void Emulator::logRequest(const httplib::Request& request) {
  if (!log_) return;
  nlohmann::json line;
  line["method"] = request.method;
  line["target"] = request.target;
  line["contentType"] = request.has_header("Content-Type")
                            ? nlohmann::json(request.get_header_value("Content-Type"))
                            : nlohmann::json(nullptr);
  if (request.is_multipart_form_data()) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& [field, part] : request.files) {
      parts.push_back({{"name", part.name},
                       {"fileName", part.filename},
                       {"contentType", part.content_type},
                       {"size", part.content.size()}});
    }
    line["parts"] = std::move(parts);
  } else {
    line["body"] = request.body;
  }
  std::string text = jsonText(line) + "\n";
  // The line is built before the lock is taken and written in one piece under it, so lines from
  // parallel requests do not mix. The flush lets a reader of the file see each one at once.
  std::lock_guard<std::mutex> lock(logMutex_);
  std::fwrite(text.data(), 1, text.size(), log_);
  std::fflush(log_);
}

void Emulator::logRejectedLine(const std::string& method, const std::string& target) {
  if (!log_) return;
  nlohmann::json line = {{"method", method},
                         {"target", target},
                         {"targetTruncated", true},
                         {"error", "request line too long"}};
  std::string text = jsonText(line) + "\n";
  std::lock_guard<std::mutex> lock(logMutex_);
  std::fwrite(text.data(), 1, text.size(), log_);
  std::fflush(log_);
}

// --- health and admin ---------------------------------------------------------------------

void Emulator::registerFrameRoutes() {
  server_->Get("/health", [](const httplib::Request&, httplib::Response& response) {
    replyJson(response, {{"status", "ok"}});
  });

  // Admin endpoints answer only loopback callers that name an application by its API key.
  auto admin =
      [this](const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&, const App&)> body) {
        // body is copied into the handler, since the admin lambda and its arguments are gone by
        // the time a request arrives. These routes bypass wrap(), so latency and faults do not
        // affect them.
        server_->Post(path, [this, body](const httplib::Request& request,
                                         httplib::Response& response) {
          if (!isLoopbackAddress(request.remote_addr)) {
            replyError(response, 403, "admin endpoints answer only on loopback");
            return;
          }
          std::optional<std::string> key = param(request, "apiKey");
          if (!key) key = param(request, MC_PALVORA_USER_SECURITY_TOKEN);
          const App* app = key ? appForApiKey(*key) : nullptr;
          if (!app) {
            replyError(response, 401, "admin endpoints need the application's API key (apiKey)");
            return;
          }
          body(request, response, *app);
        });
      };

  admin("/admin/reset",
        [this](const httplib::Request&, httplib::Response& response, const App& app) {
          store_->resetApp(app.site);
          replyJson(response, {{"reset", app.site}});
        });

  admin("/admin/users", [this](const httplib::Request& request, httplib::Response& response,
                               const App& app) {
    std::string userId = param(request, "userId").value_or("user-" + randomHex(8));
    if (!isValidSegment(userId)) {
      replyError(response, 400, "userId must be 1 to 128 of A-Z a-z 0-9 . _ ~ -");
      return;
    }
    replyJson(response, {{"userId", userId}, {"securityToken", issueUserToken(app.site, userId)}});
  });

  // The key only admits the caller; a fault applies to its path for every application.
  admin("/admin/faults", [this](const httplib::Request& request, httplib::Response& response,
                                const App&) {
    std::optional<std::string> path = param(request, "path");
    std::string modeName = param(request, "mode").value_or("");
    // A missing parameter takes its default, while a bad one such as count=0 yields nullopt and is
    // refused below with 400.
    std::optional<int> count = parseInt(param(request, "count").value_or("1"), 1, 1000);
    std::optional<int> ms = parseInt(param(request, "ms").value_or("30000"), 0, 600000);
    static const std::map<std::string, FaultMode> modes = {
        {"drop", FaultMode::Drop}, {"stall", FaultMode::Stall}, {"truncate", FaultMode::Truncate}};
    auto mode = modes.find(modeName);
    if (!path || path->empty() || (*path)[0] != '/' || mode == modes.end() || !count || !ms) {
      replyError(response, 400,
                 "faults need path=/..., mode=drop|stall|truncate, count 1..1000 and ms 0..600000");
      return;
    }
    addFault(*path, mode->second, *count, *ms);
    replyJson(response, {{"path", *path}, {"mode", modeName}, {"count", *count}, {"ms", *ms}});
  });

  admin("/admin/faults/clear",
        [this](const httplib::Request&, httplib::Response& response, const App&) {
          clearFaults();
          replyJson(response, {{"cleared", true}});
        });
}

// --- reply helpers ------------------------------------------------------------------------

void replyJson(httplib::Response& response, const nlohmann::json& body, int status) {
  response.status = status;
  response.set_content(jsonText(body), "application/json");
}

void replyError(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(errorBody(message), "application/json");
}

// An absent key gives nullopt and "key=" an empty string, a difference that authenticate() and the
// admin defaults rely on.
std::optional<std::string> param(const httplib::Request& request, const std::string& key) {
  auto found = request.params.find(key);
  if (found == request.params.end()) return std::nullopt;
  return found->second;
}

}  // namespace palvora::emulator
