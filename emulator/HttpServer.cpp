/*
 * Serves HTTP with libmicrohttpd: its I/O threads read requests, and a pool of worker threads runs
 * the handlers. A request lives in an Exchange, which the library hands back to the callbacks
 * through its context pointer; access() moves it from phase to phase as headers and body arrive.
 * The quick handler may answer directly on the I/O thread, otherwise the connection is suspended
 * until a worker has filled in the response and resumed it. A separate watcher thread shuts down
 * connections whose headers or body arrive too slowly, using a table shared with the I/O threads
 * under one mutex. start() must succeed before requests are served, and stop() takes the parts
 * down in a fixed order.
 */
#include "emulator/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/Util.h"
#include "src/core/ThreadSafety.h"

namespace palvora::emulator {

namespace {

using Clock = std::chrono::steady_clock;
using palvora::detail::CondVar;
using palvora::detail::Mutex;
using palvora::detail::MutexLock;
using palvora::detail::UniqueLock;

// How much of an over-long target is kept for the request log.
constexpr std::size_t kKeptTargetPrefix = 4096;
// Requests waiting for a worker; beyond this they are answered 503 at once.
constexpr std::size_t kMaxQueuedRequests = 16384;
// Inactivity after which the library closes a connection that is being written to.
constexpr unsigned kInactivitySeconds = 30;

// Gives the address without its port, or an empty string for a null address or a family other than
// IPv4 and IPv6. The buffer has the IPv6 size, which also holds any IPv4 text.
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

// A fixed pool of worker threads with a bounded queue.
class WorkerPool {
 public:
  // Needs at least one thread: with none, submit() would still accept jobs but nothing would run
  // them.
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  // False when stopping or when the queue is full.
  bool submit(std::function<void()> job) {
    {
      MutexLock lock(mutex_);
      // Both checks share the lock with the push, so no job can enter the queue after stop() has
      // set the flag and be left behind by exiting workers.
      if (stopping_ || queue_.size() >= kMaxQueuedRequests) return false;
      queue_.push_back(std::move(job));
    }
    wake_.notifyOne();
    return true;
  }

  // Runs what is queued, then joins the threads.
  void stop() {
    {
      MutexLock lock(mutex_);
      // A second call, such as the one from the destructor after an explicit stop(), finds the
      // threads already joined and returns.
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    wake_.notifyAll();
    // Joined without holding the mutex, because the workers need it to drain the queue. A job must
    // not call stop(): its thread would be joining itself.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // Worker loop: takes the oldest job, runs it, and repeats until the pool is stopping and the
  // queue is empty.
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        UniqueLock lock(mutex_);
        wake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping. Testing the queue rather than the
        // flag is what lets jobs accepted before the stop still run, so that their suspended
        // connections get resumed.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so jobs run in parallel and submit() is not held up by a slow one.
      job();
    }
  }

  Mutex mutex_;
  CondVar wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Not guarded by the mutex: the constructor fills it and stop() empties it, while the workers
  // leave it alone.
  std::vector<std::thread> threads_;
};

}  // namespace

// The nested braces become JSON objects: the message "busy" gives {"error":{"message":"busy"}}.
std::string errorReplyBody(const std::string& message) {
  return jsonText({{"error", {{"message", message}}}});
}

// One request on its way through the server: created when its request line arrives, freed
// when the library reports it complete.
struct Exchange {
  // The normal path is Head, Body, Running, Answered. Refused is entered from Head or Body when a
  // limit or a parse fails, and is not left again.
  enum class Phase { Head, Body, Running, Answered, Refused };
  Phase phase = Phase::Head;
  HttpRequest request;
  HttpResponse response;
  MHD_Connection* connection = nullptr;
};

// Callbacks are static because the library takes plain function pointers; each one that needs the
// object gets it back through its cls argument.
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
  // What the deadline watcher knows of each open connection.
  struct Tracked {
    int fd = -1;
    enum class State { WaitingHead, ReadingBody, Handling } state = State::WaitingHead;
    // When the current state began. Deadlines count from here, so track() resets it on a change of
    // state but not when more body bytes arrive.
    Clock::time_point since;
    std::size_t bodyBytes = 0;
    // Set once the watcher has shut the socket down, so later passes skip the connection until the
    // library reports it closed.
    bool cut = false;
  };

  static void* onRequestLine(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload,
                             size_t* uploadSize, void** context);
  static void onCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode code);
  static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code);

  MHD_Result access(MHD_Connection* connection, const char* method, const char* version,
                    const char* upload, size_t* uploadSize, Exchange& exchange);
  MHD_Result refuse(Exchange& exchange, int status, const std::string& message);
  MHD_Result queue(Exchange& exchange);
  // The quick handler on this I/O thread; false when the request goes to a worker.
  bool runQuick(Exchange& exchange);
  void track(MHD_Connection* connection, Tracked::State state, std::size_t addedBytes = 0);
  void watchDeadlines();

  HttpServerOptions options_;
  Handler handler_;
  QuickHandler quick_;
  RefusalObserver refused_;
  MHD_Daemon* daemon_ = nullptr;
  // Created before the daemon and released after it, because I/O threads may call submit() for as
  // long as the daemon runs.
  std::unique_ptr<WorkerPool> workers_;
  int port_ = 0;

  Mutex trackMutex_;
  CondVar trackWake_;
  bool watching_ GUARDED_BY(trackMutex_) = false;
  // Entries exist from the library's start notice to its close notice for a connection. I/O
  // threads update them and the watcher reads them.
  std::map<MHD_Connection*, Tracked> tracked_ GUARDED_BY(trackMutex_);
  std::thread watcher_;
};

// Binds the socket itself rather than leaving it to the library, so that address errors can be
// reported precisely and the chosen port read back. Only the first resolved address is tried.
bool HttpServer::Impl::start(std::string* error) {
  auto fail = [error](const std::string& why) {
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
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return fail("cannot open a socket: " + std::string(std::strerror(errno)));
  }
  // Allows binding the port again soon after a restart, while old connections still linger in the
  // TIME_WAIT state.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (bound != 0 || ::listen(fd, options_.backlog) != 0) {
    ::close(fd);
    return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  // With port 0 the system picks a free port, so the real number has to be read from the bound
  // socket.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  // No more connections than the process may open, with room for the store and logs.
  int maxConnections = options_.maxConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Keeps 64 descriptors back: a limit of 1024 open files allows at most 960 connections.
    maxConnections = std::min<int>(maxConnections, static_cast<int>(files.rlim_cur) - 64);
  }
  // Under a very low file limit the subtraction could reach zero or less; 64 open files would give
  // 0, which becomes 16 here.
  maxConnections = std::max(maxConnections, 16);
  // As an example of the sum below, a 1 MiB target limit and a 16 KiB header limit give 2048 + 32
  // + 64 = 2144 KiB for each connection.
  const HttpLimits& limits = options_.limits;
  // Each connection reads its request line and header block into one memory area: room for
  // the longest target, the header limit and the library's own bookkeeping of the query's
  // parameters (it keeps a small record per parameter).
  std::size_t memory = limits.maxTargetBytes * 2 + limits.maxHeaderBytes * 2 + (64 << 10);

  workers_ = std::make_unique<WorkerPool>(options_.workers);
  {
    // Must be true before the watcher starts, or its loop would end at once.
    MutexLock lock(trackMutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this] { watchDeadlines(); });

  // Suspend and resume must be enabled here, since access() parks a connection while a worker
  // handles its request.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  // Connections may arrive before this call returns, so the workers and the watcher are already
  // running. The port argument is 0 because the listening socket is passed as an option.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::onAccess, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1, options_.ioThreads)),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(maxConnections),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_CONNECTION_TIMEOUT, kInactivitySeconds,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, this, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, this,
      MHD_OPTION_END);
  if (!daemon_) {
    ::close(fd);
    // The workers and the watcher are already running, and stop() joins them even though there is
    // no daemon.
    stop();
    return fail("the HTTP server did not start on " + options_.host + ":" +
                std::to_string(options_.port));
  }
  return true;
}

// May be called repeatedly, and also after a failed start, since each step checks whether its part
// exists. It must not be called from a handler, whose worker thread would then wait for itself.
void HttpServer::Impl::stop() {
  // Handlers first: each resumes its connection, which must happen while the library runs.
  if (workers_) workers_->stop();
  if (daemon_) {
    // Until this returns, I/O threads can still deliver requests. The stopped pool rejects them
    // and access() prepares a 503.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  {
    MutexLock lock(trackMutex_);
    watching_ = false;
  }
  trackWake_.notifyAll();
  if (watcher_.joinable()) watcher_.join();
  workers_.reset();
}

// Runs when the request line has been read, before the headers. The returned pointer becomes the
// request's context, which onAccess() receives and onCompleted() deletes.
void* HttpServer::Impl::onRequestLine(void*, const char* uri, MHD_Connection* connection) {
  auto* exchange = new Exchange;
  exchange->connection = connection;
  // Taken here so that the time spent receiving headers and body counts as part of the request.
  exchange->request.receivedAt = Clock::now();
  std::size_t length = std::strlen(uri);
  exchange->request.target.assign(uri, std::min(length, std::size_t{1} << 30));
  return exchange;
}

void HttpServer::Impl::onCompleted(void* cls, MHD_Connection* connection, void** context,
                                   MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
  // On a kept-alive connection the wait for the next request starts now, with a fresh head
  // deadline. An idle connection is therefore cut after that time too.
  self->track(connection, Tracked::State::WaitingHead);
}

void HttpServer::Impl::onConnection(void* cls, MHD_Connection* connection, void**,
                                    MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  // The watcher holds the same lock while it shuts sockets down. Without it, the descriptor could
  // be closed and its number reused by another connection just before the watcher acts on it.
  MutexLock lock(self->trackMutex_);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    Tracked tracked;
    tracked.fd = info ? info->connect_fd : -1;
    tracked.since = Clock::now();
    if (tracked.fd >= 0) {
      // Turns off Nagle's algorithm, so small replies go out without waiting for earlier data to
      // be acknowledged.
      int one = 1;
      ::setsockopt(tracked.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    self->tracked_[connection] = tracked;
  } else {
    // The library closes the socket after this notice: the watcher never touches it again.
    self->tracked_.erase(connection);
  }
}

// Records progress for the watcher. A new state restarts the clock and the byte count, while the
// same state only adds bytes; a connection no longer in the table is ignored.
void HttpServer::Impl::track(MHD_Connection* connection, Tracked::State state,
                             std::size_t addedBytes) {
  MutexLock lock(trackMutex_);
  auto found = tracked_.find(connection);
  if (found == tracked_.end()) return;
  if (found->second.state != state) {
    found->second.state = state;
    found->second.since = Clock::now();
    found->second.bodyBytes = 0;
  }
  found->second.bodyBytes += addedBytes;
}

// Checks the open connections about every 250 ms, so a cut can come that much after its deadline.
// The Handling state has no deadline here, so a slow handler does not cost its client the
// connection.
void HttpServer::Impl::watchDeadlines() {
  const auto head = std::chrono::milliseconds(options_.headDeadlineMs);
  // At least 1 byte per second is required even when the option is 0.
  const double rate = static_cast<double>(std::max<std::size_t>(options_.minBodyBytesPerSecond, 1));
  UniqueLock lock(trackMutex_);
  while (watching_) {
    // Releases the lock while waiting, which lets the I/O threads update the table. An early
    // wake-up merely causes an extra pass.
    trackWake_.waitFor(lock, std::chrono::milliseconds(250));
    const auto now = Clock::now();
    for (auto& [connection, tracked] : tracked_) {
      if (tracked.cut || tracked.fd < 0) continue;
      bool late = false;
      if (tracked.state == Tracked::State::WaitingHead) {
        late = now - tracked.since > head;
      } else if (tracked.state == Tracked::State::ReadingBody) {
        // The body gets the head deadline as a grace period before its average rate counts. With a
        // 10 s deadline and 1000 bytes per second, a body 12 s after its headers must have reached
        // 2000 bytes.
        double seconds = std::chrono::duration<double>(now - tracked.since - head).count();
        late = seconds > 0 && static_cast<double>(tracked.bodyBytes) < rate * seconds;
      }
      if (late) {
        // The library sees the connection end and closes it on its own thread.
        ::shutdown(tracked.fd, SHUT_RDWR);
        tracked.cut = true;
      }
    }
  }
}

MHD_Result HttpServer::Impl::onAccess(void* cls, MHD_Connection* connection, const char*,
                                      const char* method, const char* version, const char* upload,
                                      size_t* uploadSize, void** context) {
  auto* self = static_cast<Impl*>(cls);
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) {
    // Every request passes the request-line notice first; this is only a safety net.
    exchange = new Exchange;
    exchange->connection = connection;
    *context = exchange;
  }
  return self->access(connection, method, version, upload, uploadSize, *exchange);
}

// Answers a request that will not reach a handler, then tells the observer about it on this I/O
// thread. The connection is closed afterwards because unread body bytes could otherwise be taken
// for the next request.
MHD_Result HttpServer::Impl::refuse(Exchange& exchange, int status, const std::string& message) {
  exchange.phase = Exchange::Phase::Refused;
  exchange.response = HttpResponse{};
  exchange.response.status = status;
  exchange.response.setContent(errorReplyBody(message), "application/json");
  exchange.response.closeConnection = true;
  MHD_Result result = queue(exchange);
  if (refused_) refused_(exchange.request, exchange.response);
  return result;
}

// The library calls this several times per request: once after the headers, once per piece of
// body, once at the end of the body with a size of 0, and again after a resume. Returning MHD_NO
// closes the connection without a reply.
MHD_Result HttpServer::Impl::access(MHD_Connection* connection, const char* method,
                                    const char* version, const char* upload, size_t* uploadSize,
                                    Exchange& exchange) {
  HttpRequest& request = exchange.request;
  const HttpLimits& limits = options_.limits;
  switch (exchange.phase) {
    case Exchange::Phase::Head: {
      request.method = method ? method : "";
      request.version = version ? version : "";
      // Repeated headers stay separate entries, in the order the library reports them.
      MHD_get_connection_values(
          connection, MHD_HEADER_KIND,
          [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            static_cast<HttpRequest*>(cls)->headers.emplace_back(key ? key : "",
                                                                 value ? value : "");
            return MHD_YES;
          },
          &request);
      const MHD_ConnectionInfo* peer =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      request.remoteAddress = numericAddress(peer ? peer->client_addr : nullptr);
      // Entered even when there is no body; the end-of-body call then moves the connection on to
      // Handling.
      track(connection, Tracked::State::ReadingBody);
      if (request.target.size() > limits.maxTargetBytes) {
        request.target.resize(kKeptTargetPrefix);
        request.targetTruncated = true;
        // The kept prefix may end in the middle of a parameter, so only the part before the
        // question mark is parsed. Without a question mark, find() returns npos and the whole
        // prefix is used.
        readTarget(request.target.substr(0, request.target.find('?')), request);
        return refuse(exchange, 414,
                      "request line too long (limit " + describeSize(limits.maxTargetBytes) + ")");
      }
      readTarget(request.target, request);
      // Checked before any body is accepted, so a request with unacceptable headers is refused
      // without storing its upload.
      if (std::optional<HttpRefusal> refusal = checkHeaders(request, limits)) {
        return refuse(exchange, refusal->status, refusal->message);
      }
      exchange.phase = Exchange::Phase::Body;
      return MHD_YES;
    }
    case Exchange::Phase::Body: {
      if (*uploadSize > 0) {
        // Tested before appending, so the stored body does not grow past the limit. A body of
        // exactly the limit passes.
        if (request.body.size() + *uploadSize > limits.maxBodyBytes) {
          *uploadSize = 0;
          return refuse(exchange, 413,
                        "request body too large (limit " + describeSize(limits.maxBodyBytes) + ")");
        }
        request.body.append(upload, *uploadSize);
        track(connection, Tracked::State::ReadingBody, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
      }
      // A size of 0 marks the end of the body. From here on, the time taken is the server's own
      // and the watcher leaves the connection alone.
      track(connection, Tracked::State::Handling);
      if (request.isMultipart()) {
        std::string error;
        std::optional<std::vector<HttpPart>> parts = parseMultipart(
            request.header("Content-Type").value_or(""), request.body, limits.maxParts, &error);
        if (!parts) return refuse(exchange, 400, error);
        request.parts = std::move(*parts);
      }
      exchange.phase = Exchange::Phase::Running;
      // A quick reply can be queued straight away, since the connection was not suspended.
      if (quick_ && runQuick(exchange)) {
        exchange.phase = Exchange::Phase::Answered;
        if (exchange.response.disposition == HttpDisposition::Drop) return MHD_NO;
        return queue(exchange);
      }
      // Must come before submit(): a fast worker could otherwise resume the connection before it
      // was suspended.
      MHD_suspend_connection(connection);
      // The raw pointer stays valid while the worker runs, because the library does not complete a
      // request whose connection is suspended.
      Exchange* running = &exchange;
      bool taken = workers_->submit([this, running] {
        try {
          handler_(running->request, running->response);
        } catch (const std::exception& e) {
          std::cerr << "palvora-emulator: internal error: " << e.what() << "\n";
          // Discards whatever the handler had filled in before it threw, so the 500 carries no
          // leftover headers or body.
          running->response = HttpResponse{};
          running->response.status = 500;
          running->response.setContent(errorReplyBody("internal error"), "application/json");
        }
        // The phase must be set before resuming. After the resume, the I/O thread may send the
        // reply and free the exchange, so the job touches nothing of it afterwards.
        running->phase = Exchange::Phase::Answered;
        MHD_resume_connection(running->connection);
      });
      if (!taken) {
        // No worker will resume this connection, so it is done here. The response can still be
        // filled in afterwards, because the next access() call for it comes on this same thread,
        // after this one returns.
        MHD_resume_connection(connection);
        exchange.phase = Exchange::Phase::Answered;
        exchange.response = HttpResponse{};
        exchange.response.status = 503;
        exchange.response.setContent(errorReplyBody("the emulator is busy or stopping"),
                                     "application/json");
        exchange.response.closeConnection = true;
      }
      return MHD_YES;
    }
    case Exchange::Phase::Running:
      // Called again before the worker resumed it (never expected): keep waiting.
      *uploadSize = 0;
      return MHD_YES;
    case Exchange::Phase::Answered:
      if (exchange.response.disposition == HttpDisposition::Drop) return MHD_NO;
      return queue(exchange);
    case Exchange::Phase::Refused:
      // The refusal is queued; the rest of the body is not read.
      *uploadSize = 0;
      return MHD_YES;
  }
  return MHD_NO;
}

// An exception counts as answered: it yields a 500 and returns true, so the request is not also
// passed to a worker. When the quick handler declines, the worker's handler continues with the
// same response object.
bool HttpServer::Impl::runQuick(Exchange& exchange) {
  try {
    return quick_(exchange.request, exchange.response);
  } catch (const std::exception& e) {
    std::cerr << "palvora-emulator: internal error: " << e.what() << "\n";
    exchange.response = HttpResponse{};
    exchange.response.status = 500;
    exchange.response.setContent(errorReplyBody("internal error"), "application/json");
    return true;
  }
}

namespace {

// Serves the first half of a body, then ends the connection (the truncate fault).
struct HalfBody {
  std::string body;
  // Rounded down: 11 bytes give 5, and a single byte gives 0, so nothing follows the headers.
  std::size_t half;
};

// Called by the library for the data from offset pos onwards. Ending with an error at the halfway
// point makes it close the connection instead of completing the reply.
ssize_t readHalf(void* cls, uint64_t pos, char* buffer, size_t max) {
  auto* half = static_cast<HalfBody*>(cls);
  if (pos >= half->half) return MHD_CONTENT_READER_END_WITH_ERROR;
  std::size_t n = std::min<std::size_t>(max, half->half - static_cast<std::size_t>(pos));
  std::memcpy(buffer, half->body.data() + pos, n);
  return static_cast<ssize_t>(n);
}

}  // namespace

// Turns the exchange's response into a library response and queues it. It must run on the
// connection's I/O thread, from within access().
MHD_Result HttpServer::Impl::queue(Exchange& exchange) {
  HttpResponse& reply = exchange.response;
  MHD_Response* response = nullptr;
  // An empty body has nothing to cut, so it is sent as a normal reply.
  if (reply.disposition == HttpDisposition::Truncate && !reply.body.empty()) {
    // The full size is announced while only half is sent: for 11 bytes the client is told 11 and
    // receives 5. The copy is owned by the library response, which deletes it through the callback
    // below.
    auto* half = new HalfBody{reply.body, reply.body.size() / 2};
    response =
        MHD_create_response_from_callback(reply.body.size(), 64 * 1024, &readHalf, half,
                                          [](void* cls) { delete static_cast<HalfBody*>(cls); });
  } else {
    // The library makes its own copy, so sending does not depend on the lifetime of the exchange's
    // body.
    response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return MHD_NO;
  if (!reply.contentType.empty())
    MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : reply.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  if (reply.closeConnection) MHD_add_response_header(response, "Connection", "close");
  MHD_Result result =
      MHD_queue_response(exchange.connection, static_cast<unsigned>(reply.status), response);
  // Gives up this function's reference. A queued response is kept alive by the library until it
  // has been sent.
  MHD_destroy_response(response);
  return result;
}

// Only stores the options and callbacks; no socket or thread exists before start().
HttpServer::HttpServer(HttpServerOptions options, Handler handler, QuickHandler quick,
                       RefusalObserver refused)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(quick),
                                   std::move(refused))) {}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it. Impl's destructor
// stops a server that is still running.
HttpServer::~HttpServer() = default;

bool HttpServer::start(std::string* error) { return impl_->start(error); }

void HttpServer::stop() { impl_->stop(); }

// 0 until start() has bound its socket; the number is kept after stop().
int HttpServer::port() const { return impl_->port(); }

}  // namespace palvora::emulator
