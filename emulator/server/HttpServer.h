// The emulator's HTTP server: Boost.Asio and Boost.Beast behind HttpRequest and HttpResponse.
// Beast's parser (header-only, included by HttpServer.cpp alone) reads into a buffer that
// grows with each request and shrinks back after a large one, so a short request costs the
// same whatever the longest target allowed (the protocol carries JSON in the query string,
// hence targets up to a MiB): a server that gives each connection one fixed area for the
// longest head, cleared between requests, spent most of its time clearing it.
//
// A few event-driven threads read and write every connection: they share one event loop, each
// connection on a strand of it, so whichever thread is free takes the next ready connection
// (a burst on some connections does not queue behind one thread while the others idle). A
// request whose head and body have arrived is first offered to the quick handler on that I/O
// thread: it answers the requests it knows to be short (no injected latency or fault, a small
// body, a route that does not hash passwords or decode images) right there, which spares two
// thread wake-ups per request. Every other request is handed to a pool of worker threads, so a
// handler may block (latency, stalls, password hashing) without holding up any other connection,
// and a slow client holds nothing but its socket, a timer and a small buffer. The limits:
// - the listen queue holds `backlog` connections (the system may lower it to its maximum);
// - keep-alive connections serve any number of requests;
// - at most `maxConnections` connections are open, and at most `maxConnectionsPerAddress` of
//   them from one peer address, so that one address cannot take every connection; a
//   connection past either limit is answered 503 and closed at once;
// - a connection has `headDeadlineMs` from its start, or from its previous reply, to send a
//   complete request line and header block (an idle keep-alive connection closes then too);
// - after that the body must keep arriving at `minBodyBytesPerSecond` on average, counted
//   from `headDeadlineMs` after the head; a client that falls behind is disconnected; a
//   connection that times out with part of a request read is answered 408 first;
// - the request target, header fields and body are bounded by HttpLimits, each refusal
//   with its own status and message (see checkHeaders); a request line or header block
//   is refused as soon as it passes its limit, before the rest of it arrives;
// - a reply that makes no progress for 30 s ends its connection; after a reply that ends
//   the connection, what the client still sends is read and dropped for up to a second, so
//   the reply is not lost to a reset.
//
// A request handed to a worker can ask whether its client has gone (HttpRequest::clientGone).
// stop() takes no new connections, answers the requests still queued for a worker 503 without
// running them, waits for the running handlers (which should return quickly once their owner
// is stopping), writes the replies they made for up to kStopGrace, then closes every
// connection.
//
// Thread rules: start() and stop() from one thread; the handler runs on worker threads and
// the quick handler on the I/O threads, several of each at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/Http.h"

namespace palvora::emulator {

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // a numeric address or a name that resolves to one
  int port = 0;                    // 0 picks a free port
  HttpLimits limits;
  int workers = 160;          // handlers running at once
  int ioThreads = 4;          // event-driven reading and writing threads
  int backlog = 4096;         // listen queue
  int maxConnections = 8192;  // open connections (lowered to what the process may open)
  // Open connections from one address; 0: half of maxConnections (as lowered).
  int maxConnectionsPerAddress = 0;
  int headDeadlineMs = 10000;
  std::size_t minBodyBytesPerSecond = std::size_t{64} << 10;
};

class HttpServer {
 public:
  // Runs on a worker thread for every request that passed the limits.
  using Handler = std::function<void(HttpRequest& request, HttpResponse& response)>;
  // Runs on an I/O thread first: answers the request and returns true when it can do so
  // without blocking for long; returns false, having changed nothing, to have the handler
  // run on a worker instead. Empty: every request goes to a worker.
  using QuickHandler = std::function<bool(HttpRequest& request, HttpResponse& response)>;
  // Runs for a request the server refused itself (a limit), after the refusal was queued;
  // the request holds what was read of it.
  using RefusalObserver =
      std::function<void(const HttpRequest& request, const HttpResponse& response)>;

  HttpServer(HttpServerOptions options, Handler handler, QuickHandler quick,
             RefusalObserver refused);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; false with a reason when it cannot.
  bool start(std::string* error);
  // Stops as described above; returns within kStopGrace of the last handler's return.
  void stop();
  // How long stop() goes on writing the replies of the requests that were answered.
  static constexpr int kStopGraceMs = 1000;
  int port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The error reply body {"error":{"message":...}}.
std::string errorReplyBody(const std::string& message);

}  // namespace palvora::emulator
