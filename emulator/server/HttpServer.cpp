// The server on Boost.Asio (sockets, timers, event loops) and Boost.Beast (the request parser,
// which checks the syntax of the head and decodes Content-Length and chunked bodies).
//
// Each connection holds its socket, one timer and a read buffer that grows with the request
// it holds and is given back after a large one: a short request costs the same whatever the
// longest target allowed. The request head is scanned here as it arrives (line ends, field
// count, bytes), so an over-long line or header block is refused as soon as it passes its
// limit, before it is parsed; once the head is complete it is split into HttpRequest, checked
// by checkHeaders (one framing, the limits) and then handed to the parser.
//
// Beast stays inside this file: no other translation unit pays for its headers.
#include "server/HttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
// gcc's -Wmaybe-uninitialized misreads boost::optional inside the parser (a known false
// positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Util.h"
#include "palvora/common/ThreadSafety.h"

namespace palvora::emulator {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Sockets and timers bound to a concrete executor type rather than the type-erased default:
// less code to compile and no indirection per operation. A connection's socket and timer run
// on a strand of the shared loop: its handlers run one at a time, on whichever I/O thread is
// free.
using LoopExecutor = asio::io_context::executor_type;
using Executor = asio::strand<LoopExecutor>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using AcceptTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using palvora::detail::CondVar;
using palvora::detail::Mutex;
using palvora::detail::MutexLock;
using palvora::detail::UniqueLock;

// How much of an over-long target is kept for the request log.
constexpr std::size_t kKeptTargetPrefix = 4096;
// Requests waiting for a worker; beyond this they are answered 503 at once.
constexpr std::size_t kMaxQueuedRequests = 16384;
// The request line besides its target: the method, two spaces, the version and the line end.
constexpr std::size_t kRequestLineExtra = 48;
// A reply that makes no progress for this long is abandoned (the client stopped reading).
constexpr auto kWriteInactivity = std::chrono::seconds(30);
// After a reply that ends the connection, what the client still sends is read and dropped
// for at most this long (and this many bytes), so that closing the socket with unread data
// does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// A read buffer larger than this is given back between requests.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 10;
// The most read from the socket at once.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

std::string numericAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (!address) return "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The Date field of a reply, made once a second on each thread.
const std::string& httpDate() {
  thread_local std::time_t made = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made || text.empty()) {
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[parts.tm_wday % 7], parts.tm_mday, kMonths[parts.tm_mon % 12],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    text = buffer;
    made = now;
  }
  return text;
}

std::string reasonPhrase(int status) {
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return std::string(reason.data(), reason.size());
}

// A fixed pool of worker threads with a bounded queue. A job learns whether the pool was
// stopping when its turn came (then it should only say that it was not done).
class WorkerPool {
 public:
  using Job = std::function<void(bool stopping)>;

  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  // False when stopping or when the queue is full.
  bool submit(Job job) {
    {
      MutexLock lock(mutex_);
      if (stopping_ || queue_.size() >= kMaxQueuedRequests) return false;
      queue_.push_back(std::move(job));
    }
    wake_.notifyOne();
    return true;
  }

  // Runs what is queued (as stopping), then joins the threads.
  void stop() {
    {
      MutexLock lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    wake_.notifyAll();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      Job job;
      bool stopping = false;
      {
        UniqueLock lock(mutex_);
        wake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        stopping = stopping_;
      }
      job(stopping);
    }
  }

  Mutex mutex_;
  CondVar wake_;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

// An event loop and the threads that run it.
struct IoLoop {
  explicit IoLoop(int threads) : context(threads) {}
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

}  // namespace

std::string errorReplyBody(const std::string& message) {
  return jsonText({{"error", {{"message", message}}}});
}

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, Handler handler, QuickHandler quick, RefusalObserver refused)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        quick_(std::move(quick)),
        refused_(std::move(refused)) {}

  ~Impl() { stop(); }

  bool start(std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  class Connection;

  void accept();
  void acceptLater();
  // Counts a new connection from `address`; false (nothing counted) past a limit, with the
  // reason in `why`.
  bool admit(const std::string& address, std::string* why);
  void release(const std::string& address);

  HttpServerOptions options_;
  Handler handler_;
  QuickHandler quick_;
  RefusalObserver refused_;
  int port_ = 0;
  int maxConnections_ = 0;
  int maxPerAddress_ = 0;
  std::size_t lineBound_ = 0;  // the longest request line read before refusing it

  std::unique_ptr<WorkerPool> workers_;
  std::vector<std::unique_ptr<IoLoop>> loops_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<AcceptTimer> acceptPause_;
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  // Connections between a complete request and the end of its reply (stop() waits for them).
  std::atomic<int> answering_{0};
  Mutex addressMutex_;
  std::map<std::string, int> perAddress_ GUARDED_BY(addressMutex_);
};

// One client connection: reads requests one after the other, hands each to the quick handler
// or a worker, writes the reply, and applies the deadlines. Runs on its strand, except
// that a worker runs the handler on the request while nothing else touches it.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `remote` was counted by admit().
  Connection(HttpServer::Impl& server, Socket socket, std::string remote)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        remote_(std::move(remote)) {
    buffer_.max_size(server_.lineBound_ + server_.options_.limits.maxHeaderBytes + kReadChunk);
  }
  ~Connection() {
    if (answering_) server_.answering_.fetch_sub(1, std::memory_order_acq_rel);
    server_.release(remote_);
  }

  Executor executor() { return socket_.get_executor(); }

  void start() {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    beginRequest();
  }

 private:
  enum class Scan { NeedMore, Complete, Refused };

  const HttpLimits& limits() const { return server_.options_.limits; }
  std::chrono::milliseconds headTime() const {
    return std::chrono::milliseconds(server_.options_.headDeadlineMs);
  }

  // --- deadlines: one timer, re-armed lazily when it fires before the current deadline ---

  void setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline == Clock::time_point::max()) return;
    if (!timerArmed_ || deadline < timerAt_) arm(deadline);
  }

  void arm(Clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](error_code) {
      self->onTimer(generation);
    });
  }

  void onTimer(unsigned generation) {
    if (generation != timerGeneration_ || closed_) return;
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return arm(deadline_);
    // A request begun and not finished in time is told so; an idle connection, a reply the
    // client does not read and the linger after a reply just end.
    if (phase_ == Phase::Body || (phase_ == Phase::Head && headStarted_)) return timedOut();
    close();
  }

  void timedOut() {
    // The pending read ends (nothing more lands in the buffer); its handler sees the phase
    // changed and ignores it.
    error_code ignored;
    socket_.cancel(ignored);
    if (phase_ == Phase::Head) {
      if (lineEnd_ != std::string::npos) {
        readRequestLine();
      } else {
        refuseLongLine(false);
        request_.targetTruncated = false;
      }
      if (request_.receivedAt == Clock::time_point{}) request_.receivedAt = Clock::now();
    }
    refuse(408, phase_ == Phase::Head
                    ? "request timeout: the request head did not arrive within " +
                          std::to_string(server_.options_.headDeadlineMs) + " ms"
                    : "request timeout: the request body arrived too slowly (at least " +
                          describeSize(server_.options_.minBodyBytesPerSecond) +
                          " a second after the first " +
                          std::to_string(server_.options_.headDeadlineMs) + " ms)");
  }

  // --- the head ---

  void beginRequest() {
    phase_ = Phase::Head;
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    request_.remoteAddress = remote_;
    scanned_ = 0;
    lineEnd_ = std::string::npos;
    lineStart_ = 0;
    fieldLines_ = 0;
    headStarted_ = false;
    // A buffer grown by a long request is given back (what it still holds is kept).
    if (buffer_.capacity() > kKeptBufferBytes && buffer_.size() <= kKeptBufferBytes / 2)
      buffer_.shrink_to_fit();
    setDeadline(Clock::now() + headTime());
    readHead();
  }

  void readHead() {
    switch (scanHead()) {
      case Scan::Complete:
        return headComplete();
      case Scan::Refused:
        return;
      case Scan::NeedMore:
        break;
    }
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      refuse(431, "header fields too large (limit " + describeSize(limits().maxHeaderBytes) + ")");
      return;
    }
    std::size_t want = std::min(
        room, std::min(kReadChunk, std::max<std::size_t>(buffer_.capacity() - buffer_.size(),
                                                         std::size_t{4096})));
    read(want, Reading::Head);
  }

  // One read for every phase (one kind of pending operation to compile, not three).
  enum class Reading { Head, Body, Linger };
  enum class Phase;
  static Phase phaseOf(Reading reading);
  void read(std::size_t want, Reading phase) {
    socket_.async_read_some(buffer_.prepare(want),
                            [self = shared_from_this(), phase](error_code ec, std::size_t n) {
                              // A read the connection gave up (timedOut) is ignored.
                              if (self->closed_ || self->phase_ != phaseOf(phase)) return;
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              switch (phase) {
                                case Reading::Head:
                                  return self->readHead();
                                case Reading::Body:
                                  return self->readBody();
                                case Reading::Linger:
                                  self->buffer_.consume(n);
                                  self->lingered_ += n;
                                  return self->linger();
                              }
                            });
  }

  // Looks at what arrived since the last look: the end of the request line, the field lines,
  // the blank line that ends the head; refuses what passes a limit.
  Scan scanHead() {
    if (!headStarted_) {
      // Empty lines before a request line are ignored.
      std::size_t skip = 0;
      const char* data = static_cast<const char*>(buffer_.data().data());
      while (skip < buffer_.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
      buffer_.consume(skip);
      if (buffer_.size() == 0) return Scan::NeedMore;
      headStarted_ = true;
    }
    const char* data = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    while (scanned_ < size) {
      const void* found = std::memchr(data + scanned_, '\n', size - scanned_);
      if (!found) {
        scanned_ = size;
        break;
      }
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      scanned_ = end + 1;
      if (lineEnd_ == std::string::npos) {
        lineEnd_ = end;
        request_.receivedAt = Clock::now();
        if (end > server_.lineBound_) return refuseLongLine();
      } else {
        std::size_t length = end - lineStart_;
        if (length == 0 || (length == 1 && data[lineStart_] == '\r')) {
          headEnd_ = end + 1;
          return Scan::Complete;
        }
        if (++fieldLines_ > limits().maxHeaderCount) {
          readRequestLine();
          refuse(431,
                 "too many header fields (limit " + std::to_string(limits().maxHeaderCount) + ")");
          return Scan::Refused;
        }
      }
      lineStart_ = end + 1;
      if (lineEnd_ != std::string::npos && lineStart_ - lineEnd_ - 1 > limits().maxHeaderBytes) {
        return refuseLargeFields();
      }
    }
    if (lineEnd_ == std::string::npos) {
      if (size > server_.lineBound_) return refuseLongLine();
    } else if (size - lineEnd_ - 1 > limits().maxHeaderBytes + 2) {
      return refuseLargeFields();
    }
    return Scan::NeedMore;
  }

  Scan refuseLargeFields() {
    readRequestLine();
    refuse(431, "header fields too large (limit " + describeSize(limits().maxHeaderBytes) + ")");
    return Scan::Refused;
  }

  // The request line (up to lineEnd_) into the request: method, target, version.
  void readRequestLine() {
    std::string_view line(static_cast<const char*>(buffer_.data().data()), lineEnd_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    request_.method = std::string(line.substr(0, first));
    if (first != std::string_view::npos && last > first) {
      request_.target = std::string(line.substr(first + 1, last - first - 1));
      request_.version = std::string(line.substr(last + 1));
    } else if (first != std::string_view::npos) {
      request_.target = std::string(line.substr(first + 1));
    }
    if (request_.target.size() > limits().maxTargetBytes) {
      keepTargetPrefix();
    } else {
      readTarget(request_.target, request_);
    }
  }

  void keepTargetPrefix() {
    request_.target.resize(std::min(request_.target.size(), kKeptTargetPrefix));
    request_.targetTruncated = true;
    readTarget(request_.target.substr(0, request_.target.find('?')), request_);
  }

  // A request line past its limit, whether or not its end has arrived: refused from what
  // arrived of it. With `refusing` false it only fills the request from what arrived.
  Scan refuseLongLine(bool refusing = true) {
    std::string_view start(static_cast<const char*>(buffer_.data().data()),
                           std::min(buffer_.size(), kRequestLineExtra + kKeptTargetPrefix));
    std::size_t space = start.find(' ');
    request_.method = std::string(start.substr(0, std::min(space, kRequestLineExtra)));
    if (space != std::string_view::npos) {
      std::string_view target = start.substr(space + 1);
      target = target.substr(0, target.find_first_of(" \r\n"));
      request_.target = std::string(target);
    }
    if (request_.receivedAt == Clock::time_point{}) request_.receivedAt = Clock::now();
    keepTargetPrefix();
    if (!refusing) return Scan::Refused;
    refuse(414, "request line too long (limit " + describeSize(limits().maxTargetBytes) + ")");
    return Scan::Refused;
  }

  void headComplete() {
    const char* data = static_cast<const char*>(buffer_.data().data());
    readRequestLine();
    if (request_.targetTruncated) {
      refuse(414, "request line too long (limit " + describeSize(limits().maxTargetBytes) + ")");
      return;
    }
    // The field lines, names as sent; a line that starts with white space continues the
    // previous value.
    std::size_t at = lineEnd_ + 1;
    while (at < headEnd_) {
      const char* found = static_cast<const char*>(std::memchr(data + at, '\n', headEnd_ - at));
      std::size_t end = found ? static_cast<std::size_t>(found - data) : headEnd_;
      std::string_view line(data + at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if ((line.front() == ' ' || line.front() == '\t') && !request_.headers.empty()) {
        std::string_view more = trimmed(line);
        if (!more.empty()) {
          std::string& value = request_.headers.back().second;
          if (!value.empty()) value += ' ';
          value.append(more.data(), more.size());
        }
        continue;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        request_.headers.emplace_back(std::string(line), std::string());
      } else {
        std::string_view value = trimmed(line.substr(colon + 1));
        request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    if (std::optional<HttpRefusal> refusal = checkHeaders(request_, limits())) {
      refuse(refusal->status, refusal->message);
      return;
    }
    // The parser checks the syntax of the whole head and learns the body's framing.
    parser_.emplace();
    std::size_t headLimit = server_.lineBound_ + limits().maxHeaderBytes + 4096;
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(headLimit, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(static_cast<std::uint64_t>(limits().maxBodyBytes));
    parser_->eager(true);
    error_code ec;
    std::size_t used = parser_->put(asio::buffer(data, headEnd_), ec);
    if (ec || !parser_->is_header_done()) {
      refuse(400, "malformed request head" + (ec && ec != http::error::need_more
                                                  ? " (" + ec.message() + ")"
                                                  : std::string(" (line ends must be CR LF)")));
      return;
    }
    buffer_.consume(used);
    if (parser_->get().version() == 11 && !request_.header("Host")) {
      refuse(400, "an HTTP/1.1 request must name its Host");
      return;
    }
    keepAlive_ = parser_->get().keep_alive();
    http10_ = parser_->get().version() == 10;
    phase_ = Phase::Body;
    const auto now = Clock::now();
    bodyStart_ = now;
    bodyBytes_ = 0;
    setDeadline(now + headTime());
    if (!parser_->is_done() && !http10_ && buffer_.size() == 0) {
      std::optional<std::string> expect = request_.header("Expect");
      if (expect && equalsIgnoringCase(trimmed(*expect), "100-continue")) {
        head_ = "HTTP/1.1 100 Continue\r\n\r\n";
        phase_ = Phase::Writing;
        headSent_ = 0;
        bodySent_ = 0;
        bodyToSend_ = 0;
        interim_ = true;
        return write();
      }
    }
    readBody();
  }

  // --- the body ---

  void readBody() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      bodyBytes_ += used;
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) {
        refuse(413, "request body too large (limit " + describeSize(limits().maxBodyBytes) + ")");
        return;
      }
      if (ec) {
        refuse(400, "malformed request body (" + ec.message() + ")");
        return;
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) return dispatch();
    // The body keeps arriving at the minimum rate, counted from headDeadlineMs after the head.
    const double rate =
        static_cast<double>(std::max<std::size_t>(server_.options_.minBodyBytesPerSecond, 1));
    setDeadline(bodyStart_ + headTime() +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(bodyBytes_) / rate)));
    std::size_t room = buffer_.max_size() - buffer_.size();
    read(std::min(room, kReadChunk), Reading::Body);
  }

  // --- running the request ---

  void dispatch() {
    request_.body = std::move(parser_->get().body());
    parser_.reset();
    deadline_ = Clock::time_point::max();
    phase_ = Phase::Answering;
    answering_ = true;
    server_.answering_.fetch_add(1, std::memory_order_acq_rel);
    if (request_.isMultipart()) {
      std::string error;
      std::optional<std::vector<HttpPart>> parts = parseMultipart(
          request_.header("Content-Type").value_or(""), request_.body, limits().maxParts, &error);
      if (!parts) return refuse(400, error);
      request_.parts = std::move(*parts);
    }
    // While the handler runs the connection reads nothing: the handler asks the socket itself
    // whether the client has gone (end of stream or an error, without taking what a
    // pipelining client has already sent). A client that only closes its sending side looks
    // the same and is taken as gone.
    request_.clientGone = [fd = socket_.native_handle()] {
      char byte = 0;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };
    if (server_.quick_ && runQuick()) return respond();
    bool taken = server_.workers_->submit([self = shared_from_this()](bool stopping) mutable {
      if (stopping) {
        self->notCarriedOut();
      } else {
        self->runHandler();
      }
      // The connection goes back to its loop; the worker keeps no hold on it.
      auto loop = self->socket_.get_executor();
      asio::post(loop, [connection = std::move(self)] { connection->respond(); });
    });
    if (!taken) {
      response_ = HttpResponse{};
      response_.status = 503;
      response_.setContent(errorReplyBody("the emulator is busy or stopping"), "application/json");
      response_.closeConnection = true;
      respond();
    }
  }

  // A request that was still waiting for a worker when the server began to stop.
  void notCarriedOut() {
    response_ = HttpResponse{};
    response_.status = 503;
    response_.setContent(
        errorReplyBody("the emulator is stopping; the request was not carried out"),
        "application/json");
    response_.closeConnection = true;
    if (server_.refused_) server_.refused_(request_, response_);
  }

  bool runQuick() {
    try {
      return server_.quick_(request_, response_);
    } catch (const std::exception& e) {
      internalError(e);
      return true;
    }
  }

  void runHandler() {
    try {
      server_.handler_(request_, response_);
    } catch (const std::exception& e) {
      internalError(e);
    }
  }

  void internalError(const std::exception& e) {
    std::cerr << "palvora-emulator: internal error: " << e.what() << "\n";
    response_ = HttpResponse{};
    response_.status = 500;
    response_.setContent(errorReplyBody("internal error"), "application/json");
  }

  // A refusal the server makes itself: the reply, then the observer, then the connection ends.
  void refuse(int status, const std::string& message) {
    parser_.reset();
    response_ = HttpResponse{};
    response_.status = status;
    response_.setContent(errorReplyBody(message), "application/json");
    response_.closeConnection = true;
    respond();
    if (server_.refused_) server_.refused_(request_, response_);
  }

  // --- the reply ---

  void respond() {
    if (closed_) return;
    if (response_.disposition == HttpDisposition::Drop) {
      close();
      return;
    }
    phase_ = Phase::Writing;
    const HttpResponse& reply = response_;
    const bool truncate = reply.disposition == HttpDisposition::Truncate && !reply.body.empty();
    // While the server stops, a reply is still sent (a change it reports was made), and it
    // is the connection's last.
    closeAfter_ = reply.closeConnection || !keepAlive_ || truncate ||
                  server_.stopping_.load(std::memory_order_acquire);
    const bool noBody =
        reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(reply.status);
    head_ += ' ';
    head_ += reasonPhrase(reply.status);
    head_ += "\r\nDate: ";
    head_ += httpDate();
    head_ += "\r\n";
    auto field = [this](std::string_view name, std::string_view value) {
      head_.append(name.data(), name.size());
      head_ += ": ";
      head_.append(value.data(), value.size());
      head_ += "\r\n";
    };
    if (!reply.contentType.empty()) field("Content-Type", reply.contentType);
    field("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : reply.headers) {
      if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection") ||
          equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Date"))
        continue;
      field(name, value);
    }
    if (closeAfter_) {
      field("Connection", "close");
    } else if (http10_) {
      field("Connection", "keep-alive");
    }
    if (!noBody) field("Content-Length", std::to_string(reply.body.size()));
    head_ += "\r\n";
    bodySent_ = 0;
    headSent_ = 0;
    bodyToSend_ = noBody || request_.method == "HEAD" ? 0
                  : truncate                          ? reply.body.size() / 2
                                                      : reply.body.size();
    write();
  }

  void write() {
    std::array<asio::const_buffer, 2> parts = {
        asio::buffer(head_.data() + headSent_, head_.size() - headSent_),
        asio::buffer(response_.body.data() + bodySent_, bodyToSend_ - bodySent_)};
    setDeadline(Clock::now() + kWriteInactivity);
    socket_.async_write_some(parts, [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();
      std::size_t toHead = std::min(n, self->head_.size() - self->headSent_);
      self->headSent_ += toHead;
      self->bodySent_ += n - toHead;
      if (self->headSent_ < self->head_.size() || self->bodySent_ < self->bodyToSend_)
        return self->write();
      self->written();
    });
  }

  void written() {
    if (interim_) {
      interim_ = false;
      phase_ = Phase::Body;
      return readBody();
    }
    doneAnswering();
    if (closeAfter_ || server_.stopping_.load(std::memory_order_acquire)) return closeAfterReply();
    beginRequest();
  }

  // --- closing ---

  // Ends the connection after its last reply: no more is sent, and what the client still
  // sends is read and dropped for a short while, so its reply arrives whole.
  void closeAfterReply() {
    phase_ = Phase::Linger;
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    head_.clear();
    head_.shrink_to_fit();
    buffer_.clear();
    buffer_.shrink_to_fit();
    lingered_ = 0;
    setDeadline(Clock::now() + kLingerTime);
    linger();
  }

  void linger() {
    if (lingered_ > kLingerBytes) return close();
    read(4096, Reading::Linger);
  }

  // Ends the connection now: pending reads and writes end, and with them the connection.
  void close() {
    if (closed_) return;
    closed_ = true;
    doneAnswering();
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  void doneAnswering() {
    if (!answering_) return;
    answering_ = false;
    server_.answering_.fetch_sub(1, std::memory_order_acq_rel);
  }

  HttpServer::Impl& server_;
  Socket socket_;
  Timer timer_;
  beast::flat_buffer buffer_;
  std::string remote_;
  bool closed_ = false;
  // What the connection does: reads a head or a body, answers a request (handler and reply),
  // writes a reply, or lingers after its last one.
  enum class Phase { Head, Body, Answering, Writing, Linger };
  Phase phase_ = Phase::Head;
  bool answering_ = false;  // counted in the server's answering_

  // The deadline of what the connection waits for (max: none) and the timer's state.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_{};
  bool timerArmed_ = false;
  unsigned timerGeneration_ = 0;

  // The request being read: how far the head was scanned, where its first line and its last
  // field line end.
  HttpRequest request_;
  HttpResponse response_;
  bool headStarted_ = false;
  std::size_t scanned_ = 0;
  std::size_t lineEnd_ = std::string::npos;
  std::size_t lineStart_ = 0;
  std::size_t headEnd_ = 0;
  std::size_t fieldLines_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = true;
  bool http10_ = false;
  Clock::time_point bodyStart_{};
  std::size_t bodyBytes_ = 0;

  // The reply being written.
  std::string head_;
  std::size_t headSent_ = 0;
  std::size_t bodySent_ = 0;
  std::size_t bodyToSend_ = 0;
  bool closeAfter_ = false;
  bool interim_ = false;  // the reply being written is the "100 Continue" before the body
  std::size_t lingered_ = 0;
};

HttpServer::Impl::Connection::Phase HttpServer::Impl::Connection::phaseOf(Reading reading) {
  switch (reading) {
    case Reading::Head:
      return Phase::Head;
    case Reading::Body:
      return Phase::Body;
    case Reading::Linger:
      break;
  }
  return Phase::Linger;
}

bool HttpServer::Impl::start(std::string* error) {
  auto fail = [this, error](const std::string& why) {
    stop();
    if (error) *error = why;
    return false;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(options_.port);
  if (::getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return fail("cannot resolve the address " + options_.host);
  const int family = found->ai_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return fail("cannot open a socket: " + std::string(std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (bound != 0 || ::listen(fd, options_.backlog) != 0) {
    ::close(fd);
    return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  // No more connections than the process may open, with room for the store and logs.
  maxConnections_ = options_.maxConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    maxConnections_ = std::min<int>(maxConnections_, static_cast<int>(files.rlim_cur) - 64);
  }
  maxConnections_ = std::max(maxConnections_, 16);
  maxPerAddress_ = options_.maxConnectionsPerAddress > 0
                       ? std::min(options_.maxConnectionsPerAddress, maxConnections_)
                       : std::max(maxConnections_ / 2, 1);
  lineBound_ = options_.limits.maxTargetBytes + kRequestLineExtra;

  workers_ = std::make_unique<WorkerPool>(options_.workers);
  // The first loop only accepts, on a thread of its own: were accepting one more handler
  // among those of the open connections, a burst of new connections would be taken one per
  // round of all of them. The second serves every connection on ioThreads threads: a request
  // waits only while every one of them is busy, not behind the others of one thread's
  // connections.
  const int ioThreads = std::max(1, options_.ioThreads);
  for (int threads : {1, ioThreads}) {
    auto loop = std::make_unique<IoLoop>(threads);
    loop->work.emplace(loop->context.get_executor());
    loops_.push_back(std::move(loop));
  }
  error_code ec;
  acceptor_ = std::make_unique<Acceptor>(loops_.front()->context);
  acceptor_->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("the HTTP server did not start on " + options_.host + ":" +
                std::to_string(options_.port) + ": " + ec.message());
  }
  acceptPause_ = std::make_unique<AcceptTimer>(loops_.front()->context);
  loops_[0]->threads.emplace_back([l = loops_[0].get()] { l->context.run(); });
  for (int i = 0; i < ioThreads; ++i)
    loops_[1]->threads.emplace_back([l = loops_[1].get()] { l->context.run(); });
  asio::post(loops_.front()->context, [this] { accept(); });
  return true;
}

void HttpServer::Impl::accept() {
  acceptor_->async_accept(
      asio::make_strand(loops_[1]->context), [this](error_code ec, Socket socket) {
        if (stopping_.load(std::memory_order_acquire) || ec == asio::error::operation_aborted)
          return;
        if (ec) {
          // Out of descriptors (or memory): wait a little rather than spin.
          if (ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
              ec == asio::error::no_buffer_space) {
            return acceptLater();
          }
          return accept();
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        std::string remote;
        if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
          remote = numericAddress(reinterpret_cast<sockaddr*>(&peer));
        std::string why;
        if (!admit(remote, &why)) {
          // Told why, at once and without waiting for the client: what does not fit in the
          // socket's buffer now is not sent.
          const std::string body = errorReplyBody(why);
          const std::string reply =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: "
              "application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          [[maybe_unused]] ssize_t sent = ::send(socket.native_handle(), reply.data(), reply.size(),
                                                 MSG_DONTWAIT | MSG_NOSIGNAL);
          error_code ignored;
          socket.shutdown(Socket::shutdown_send, ignored);
          socket.close(ignored);
          return accept();
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket), remote);
        asio::post(connection->executor(), [connection] { connection->start(); });
        accept();
      });
}

bool HttpServer::Impl::admit(const std::string& address, std::string* why) {
  if (open_.fetch_add(1, std::memory_order_relaxed) >= maxConnections_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    *why = "too many open connections (limit " + std::to_string(maxConnections_) + ")";
    return false;
  }
  MutexLock lock(addressMutex_);
  int& count = perAddress_[address];
  if (count >= maxPerAddress_) {
    if (count == 0) perAddress_.erase(address);
    open_.fetch_sub(1, std::memory_order_relaxed);
    *why = "too many open connections from " + address + " (limit " +
           std::to_string(maxPerAddress_) + " per address)";
    return false;
  }
  ++count;
  return true;
}

void HttpServer::Impl::release(const std::string& address) {
  open_.fetch_sub(1, std::memory_order_relaxed);
  MutexLock lock(addressMutex_);
  auto found = perAddress_.find(address);
  if (found != perAddress_.end() && --found->second <= 0) perAddress_.erase(found);
}

void HttpServer::Impl::acceptLater() {
  acceptPause_->expires_after(std::chrono::milliseconds(50));
  acceptPause_->async_wait([this](error_code ec) {
    if (!ec && !stopping_.load(std::memory_order_acquire)) accept();
  });
}

void HttpServer::Impl::stop() {
  stopping_.store(true, std::memory_order_release);
  if (acceptor_ && !loops_.empty()) {
    // No new connections: the acceptor is closed on its own thread.
    asio::post(loops_.front()->context, [this] {
      error_code ignored;
      acceptor_->close(ignored);
      acceptPause_->cancel();
    });
  }
  // Handlers first: each hands its connection back to its loop, which must still run.
  if (workers_) workers_->stop();
  // The replies made meanwhile are written (each the last of its connection), for a while.
  const auto grace = Clock::now() + std::chrono::milliseconds(HttpServer::kStopGraceMs);
  while (!loops_.empty() && answering_.load(std::memory_order_acquire) > 0 &&
         Clock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!loops_.empty()) {
    for (auto& loop : loops_) loop->work.reset();
    for (auto& loop : loops_) loop->context.stop();
    for (auto& loop : loops_) {
      for (std::thread& thread : loop->threads) thread.join();
      loop->threads.clear();
    }
  }
  // Destroying a loop destroys the operations still pending on it, and with them the
  // connections they hold, whose sockets close.
  acceptPause_.reset();
  acceptor_.reset();
  loops_.clear();
  workers_.reset();
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, QuickHandler quick,
                       RefusalObserver refused)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(quick),
                                   std::move(refused))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::start(std::string* error) { return impl_->start(error); }

void HttpServer::stop() { impl_->stop(); }

int HttpServer::port() const { return impl_->port(); }

}  // namespace palvora::emulator
