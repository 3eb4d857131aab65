/*
 * Runs the emulator's HTTP service, from checking its options to answering and logging requests.
 * The constructor opens the stores and registers the routes; start() then hands the server
 * callbacks into this object. A request is either taken at once by dispatchQuick() on an I/O
 * thread or goes through dispatch(), and both end in run(), which sets the work budget, turns
 * exceptions into replies and writes the log. Access checks sit in wrappers put around handlers at
 * registration. The route tables are read without a lock, so routes must be registered before
 * start(); faults, stopping and the log file have their own mutexes.
 */
#include "frame/Emulator.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>

#include "base/Protocol.h"
#include "base/RequestWork.h"
#include "frame/Routes.h"
#include "query/Condition.h"

namespace palvora::emulator {

namespace {

constexpr const char* kAdminTokenFile = "admin-token";
constexpr const char* kAdminTokenParam = "adminToken";

// A missing, malformed or out-of-range value gives nullopt, so a caller that wants a default puts
// it into the text first. The size limit of 10 leaves some numbers too large for an int; stoi
// throws on those and the catch turns that into nullopt.
std::optional<int> parseInt(const std::optional<std::string>& text, int low, int high) {
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(*text, &used);
  } catch (...) {
    return std::nullopt;
  }
  // stoi stops at the first character that is no digit, so "12x" gives 12 with used at 2;
  // comparing with the size refuses it.
  if (used != text->size() || value < low || value > high) return std::nullopt;
  return value;
}

// Printable ASCII without blanks: safe in a query, a header and the printed line.
bool isPlainToken(const std::string& text, std::size_t maxBytes) {
  if (text.empty() || text.size() > maxBytes) return false;
  for (char c : text) {
    // The casts matter where char is signed: a byte from 0x80 up would be negative there and
    // compare as smaller than any printable character.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
        c == '&' || c == '?' || c == '#' || c == '%') {
      return false;
    }
  }
  return true;
}

// Writes `text` to a new file readable by the user only; false when it cannot.
bool writePrivateFile(const std::filesystem::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open() applies only when the file is created, so fchmod tightens one that
  // already existed. It runs before the write, so the token never lands in a file others may open.
  // A short write counts as failure.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that the descriptor is released even when an earlier step failed.
  return ::close(fd) == 0 && ok;
}

// The admin token: given, kept in the data directory, or made now (and kept there).
std::string adminTokenFor(const Options& options) {
  // A token from the options wins and is not written to the data directory, so a token kept there
  // earlier stays for a later run without the option.
  if (!options.adminToken.empty()) {
    if (!isPlainToken(options.adminToken, 256))
      throw std::invalid_argument(
          "the admin token must be 1 to 256 printable characters without blanks or & ? # %");
    return options.adminToken;
  }
  if (options.dataDir) {
    std::filesystem::path file = *options.dataDir / kAdminTokenFile;
    std::ifstream in(file);
    std::string kept;
    // A kept token that is empty, too long or holds a refused character is not used; the code
    // below replaces it with a new one.
    if (in && std::getline(in, kept) && isPlainToken(kept, 256)) return kept;
    std::error_code ec;
    std::filesystem::create_directories(*options.dataDir, ec);
    std::string token = "admin-" + randomHex(16);
    if (!writePrivateFile(file, token + "\n"))
      throw std::invalid_argument("cannot write the admin token to " + file.string());
    return token;
  }
  // Without a data directory the token lasts only as long as this emulator.
  return "admin-" + randomHex(16);
}

// The most one POST /admin/clock moves the clock forward: a year.
constexpr std::int64_t kMaxClockAdvanceMs = 366LL * 24 * 60 * 60 * 1000;

// The largest body a Quick route handles on an I/O thread; larger ones go to a worker.
constexpr std::size_t kQuickBodyBytes = std::size_t{64} << 10;

// Set while a request runs on a server I/O thread: its faults were checked when it was
// placed there (a fault armed since then applies to the next request).
thread_local bool tOnIoThread = false;

// Comparing digests gives both sides the same length of 64 digits, whatever was sent, as
// CRYPTO_memcmp needs. Its running time does not depend on where the first difference lies.
bool sameSecret(const std::string& given, const std::string& expected) {
  std::string a = sha256Hex(given);
  std::string b = sha256Hex(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// --- the emulator -------------------------------------------------------------------------

Emulator::Emulator(Options options) : options_(std::move(options)) {
  if (options_.apiKeys.empty()) throw std::invalid_argument("at least one API key is needed");
  std::set<std::string> seen;
  for (const std::string& key : options_.apiKeys) {
    if (key.empty() || key.size() > 256)
      throw std::invalid_argument("an API key must be 1 to 256 characters");
    if (!isPlainToken(key, 256))
      throw std::invalid_argument("an API key may hold only printable ASCII without & ? # %");
    // insert() reports false for a key already seen. Twins would share one digest, and so one
    // application.
    if (!seen.insert(key).second) throw std::invalid_argument("an API key was given twice");
    std::string digest = sha256Hex(key);
    // Stores the index the application is about to get, not a pointer, because push_back may move
    // the elements of apps_.
    appByKeyDigest_[digest] = apps_.size();
    // The application's site is the first 16 digits of its key's digest. The same key therefore
    // leads to the same site in every run, and to the data stored under it.
    apps_.push_back(App{key, digest.substr(0, 16)});
  }
  if (options_.threads < 1) throw std::invalid_argument("threads must be at least 1");
  if (options_.maxUrlBytes < 1024)
    throw std::invalid_argument("the URL limit must be at least 1 KiB");
  if (options_.sessionTtlSeconds < 0)
    throw std::invalid_argument("the session lifetime must not be negative");

  // A clock from the options lets the caller control time; the stores below are built on the same
  // one, so /admin/clock moves it for all of them.
  clock_ = options_.clock ? options_.clock : std::make_shared<SystemClock>();
  // The store and the clock must exist before the repositories below, which are constructed from
  // them.
  store_ = std::make_unique<Store>(options_.dataDir);
  if (options_.importFile) {
    // Before the stores open: each then brings the imported tables up to date.
    if (!options_.replaceData && !store_->isEmpty()) {
      throw std::invalid_argument(
          "the data directory already holds data; --import would replace it (pass --replace "
          "to do so, or use an empty --data directory)");
    }
    store_->importFrom(*options_.importFile);
  }
  // Each store creates its tables, or brings those of an earlier version up to date.
  content_ = std::make_unique<ContentRepository>(*store_);
  accounts_ = std::make_unique<AccountStore>(*store_, *clock_);
  sessions_ = std::make_unique<Sessions>(*store_, *clock_, options_.sessionTtlSeconds);
  pushes_ = std::make_unique<PushStore>(*store_, *clock_);
  photos_ = std::make_unique<PhotoStore>(*store_, *clock_);
  actionTokens_ = std::make_unique<ActionTokenStore>(*store_, *clock_);
  adminToken_ = adminTokenFor(options_);

  if (options_.requestLog) {
    // The log may hold security tokens (--request-log-secrets) and always shows what was
    // stored: readable by the user only, also when it existed.
    int fd = ::open(options_.requestLog->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // fchmod is needed for a log that already existed, since the mode passed to open() is ignored
    // then.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::invalid_argument("cannot open the request log " + options_.requestLog->string() +
                                  " readable by its owner only");
    }
    // From here the stream owns the descriptor, and the destructor's fclose closes both. Only when
    // fdopen fails must the descriptor be closed by hand.
    log_ = ::fdopen(fd, "a");
    if (!log_) {
      ::close(fd);
      throw std::invalid_argument("cannot open the request log " + options_.requestLog->string());
    }
  }

  registerFrameRoutes();
  registerAllRoutes(*this);
}

Emulator::~Emulator() {
  // The server has to be stopped before the log is closed, because requests still being served
  // write to it.
  stop();
  if (log_) std::fclose(log_);
}

// Starting twice does nothing and reports success. On failure the reason goes to `error`, if
// given, and no server object is left behind.
bool Emulator::start(std::string* error) {
  if (started_) return true;
  HttpServerOptions server;
  server.host = options_.host;
  server.port = options_.port;
  server.workers = options_.threads;
  server.headDeadlineMs = options_.headDeadlineMs;
  server.maxConnectionsPerAddress = options_.maxConnectionsPerAddress;
  server.limits.maxTargetBytes = options_.maxUrlBytes;
  server.limits.maxBodyBytes = options_.maxBodyBytes;
  server.limits.maxHeaderCount = options_.maxHeaderCount;
  server.limits.maxHeaderBytes = options_.maxHeaderBytes;
  // The callbacks hold a plain `this`, so the server must not outlive the emulator; stop()
  // destroys it. The second callback's result says whether the request was answered on the spot.
  // The third passes true to logRequest, so that the log line also carries the error message.
  server_ = std::make_unique<HttpServer>(
      server, [this](HttpRequest& request, HttpResponse& response) { dispatch(request, response); },
      [this](HttpRequest& request, HttpResponse& response) {
        return dispatchQuick(request, response);
      },
      [this](const HttpRequest& request, const HttpResponse& response) {
        logRequest(request, response, true);
      });
  std::string reason;
  if (!server_->start(&reason)) {
    server_.reset();
    if (error) {
      *error = reason + (options_.port != 0
                             ? " (is the port taken by another program, perhaps an emulator "
                               "already running? stop it or pass another --port)"
                             : "");
    }
    return false;
  }
  // The port is taken from the server, not from the options, because port 0 asks the system to
  // choose one; url() needs the real number.
  port_ = server_->port();
  started_ = true;
  return true;
}

void Emulator::stop() {
  // Set before the server is stopped, so that a long search still running throws WorkAbandoned at
  // its next charge instead of using up its budget.
  workStops_.store(true, std::memory_order_release);
  {
    palvora::detail::MutexLock lock(stopMutex_);
    // Changed under the mutex so that a waiter between testing stopping_ and falling asleep cannot
    // miss the notification that follows.
    stopping_ = true;
  }
  stopCondition_.notifyAll();
  if (server_) {
    server_->stop();
    server_.reset();
  }
  started_ = false;
}

void Emulator::waitUntilStopped() {
  palvora::detail::UniqueLock lock(stopMutex_);
  // The condition is tested before sleeping, so a stop() that came first lets this return at once.
  stopCondition_.wait(lock, [this]() REQUIRES(stopMutex_) { return stopping_; });
}

std::string Emulator::url() const {
  // A host with a colon is an IPv6 address and needs brackets to keep it apart from the port: ::1
  // becomes [::1].
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_);
}

// Returns true when the whole time passed and false when a stop cut it short. Latency and stalls
// wait here rather than in a plain sleep, so they do not delay shutdown.
bool Emulator::sleepUnlessStopping(int ms) {
  palvora::detail::UniqueLock lock(stopMutex_);
  return !stopCondition_.waitFor(lock, std::chrono::milliseconds(ms),
                                 [this]() REQUIRES(stopMutex_) { return stopping_; });
}

// The result points into apps_, which the constructor fills, so it stays valid for as long as that
// list is left unchanged. Null means an unknown key.
const App* Emulator::appForApiKey(const std::string& key) const {
  auto found = appByKeyDigest_.find(sha256Hex(key));
  return found == appByKeyDigest_.end() ? nullptr : &apps_[found->second];
}

std::optional<Caller> Emulator::authenticate(const HttpRequest& request) {
  // The security token parameter comes first; apiKey is looked at only when that one is absent.
  // Either may carry an API key or a user token, as callerOf() tries both.
  std::optional<std::string> token = param(request, MC_PALVORA_USER_SECURITY_TOKEN);
  if (!token) token = param(request, "apiKey");
  if (!token) return std::nullopt;
  return callerOf(*token);
}

std::optional<Caller> Emulator::callerOf(const std::string& token) {
  if (token.empty()) return std::nullopt;
  // A caller with an API key acts for the application and has no user id; only a session supplies
  // one, together with the token itself. Keys are tried first, which spares a session lookup.
  if (const App* app = appForApiKey(token)) return Caller{app->site, std::nullopt, std::nullopt};
  if (std::optional<Session> session = sessions_->resolve(token)) {
    return Caller{session->app, session->userId, token};
  }
  return std::nullopt;
}

std::string Emulator::issueUserToken(const std::string& app, const std::string& userId) {
  return sessions_->issueUserToken(app, userId);
}

std::optional<Refusal> Emulator::adminTokenRefusal(const HttpRequest& request) const {
  // The address is checked before the token, so a remote caller gets the same 403 whether its
  // token is right or wrong.
  if (!isLoopbackAddress(request.remoteAddress)) {
    return Refusal{403, "admin endpoints answer only on loopback"};
  }
  // The parameter takes precedence: when it is present, the Authorization header is not read, even
  // if the parameter turns out wrong.
  std::optional<std::string> token = param(request, kAdminTokenParam);
  if (!token) {
    std::optional<std::string> authorization = request.header("Authorization");
    const std::string bearer = "Bearer ";
    if (authorization && authorization->compare(0, bearer.size(), bearer) == 0) {
      token = authorization->substr(bearer.size());
    }
  }
  if (!token || !sameSecret(*token, adminToken_)) {
    return Refusal{401,
                   "admin endpoints need the admin token (adminToken=TOKEN or Authorization: "
                   "Bearer TOKEN; printed at start as \"admin token: TOKEN\")"};
  }
  return std::nullopt;
}

// Two things are asked for: the admin token permits the action and the API key picks the
// application it applies to. `*app` is set only when nullopt is returned; after a refusal it must
// not be used.
std::optional<Refusal> Emulator::adminRefusal(const HttpRequest& request, const App** app) const {
  if (std::optional<Refusal> refusal = adminTokenRefusal(request)) return refusal;
  std::optional<std::string> key = param(request, "apiKey");
  if (!key) key = param(request, MC_PALVORA_USER_SECURITY_TOKEN);
  const App* found = key ? appForApiKey(*key) : nullptr;
  if (!found) {
    return Refusal{401, "admin endpoints need the application's API key (apiKey)"};
  }
  *app = found;
  return std::nullopt;
}

// --- routes -------------------------------------------------------------------------------

void Emulator::route(const std::string& method, const std::string& path, PublicHandler handler,
                     Pace pace) {
  // Registering the same method and path again replaces the earlier handler.
  routes_[{method, path}] = Route{std::move(handler), pace};
}

// Wraps a handler in the checks an application request passes, in a fixed order: latency and
// faults, caller, parameters. Faults come first so that a test sees them whether or not its token
// is valid. The handler can rely on a known caller and on parameters that are valid UTF-8.
PublicHandler Emulator::authenticated(Handler handler) {
  return [this, handler = std::move(handler)](const HttpRequest& request, HttpResponse& response) {
    // False means the response has been settled already, by a drop or an error reply, and must not
    // be touched again.
    if (!applyLatencyAndFaults(request, response)) return;
    std::optional<Caller> caller = authenticate(request);
    if (!caller) {
      // Both cases are a 401; only the message tells a token that was not recognised from one that
      // was not sent.
      bool given = request.hasParam(MC_PALVORA_USER_SECURITY_TOKEN) || request.hasParam("apiKey");
      return replyError(response, 401,
                        given ? "unknown security token" : "missing security token (st)");
    }
    if (std::optional<Refusal> refusal = parameterRefusal(request)) {
      return replyError(response, *refusal);
    }
    handler(request, response, *caller);
  };
}

void Emulator::get(const std::string& path, Handler handler, Pace pace) {
  route("GET", path, authenticated(std::move(handler)), pace);
}

void Emulator::post(const std::string& path, Handler handler, Pace pace) {
  route("POST", path, authenticated(std::move(handler)), pace);
}

// Registers a handler for all GET paths that begin with `prefix`. No caller is identified, but
// latency and faults apply as they do for authenticated routes. dispatch() passes the rest of the
// path in request.matches.
void Emulator::publicGet(const std::string& prefix, PublicHandler handler) {
  prefixRoutes_.push_back(PrefixRoute{
      "GET", prefix,
      [this, handler = std::move(handler)](const HttpRequest& request, HttpResponse& response) {
        if (!applyLatencyAndFaults(request, response)) return;
        handler(request, response);
      }});
}

void Emulator::adminPost(const std::string& path, AdminHandler handler) {
  // Copied here before the lambda below moves it, so that runAdmin() can reach the bare handler
  // without the checks of the route.
  adminHandlers_[path] = handler;
  route("POST", path,
        [this, handler = std::move(handler)](const HttpRequest& request, HttpResponse& response) {
          const App* app = nullptr;
          // Admin routes skip latency and faults, so an armed fault cannot block the request that
          // clears it.
          if (std::optional<Refusal> refusal = adminRefusal(request, &app)) {
            return replyError(response, *refusal);
          }
          if (std::optional<Refusal> refusal = parameterRefusal(request)) {
            return replyError(response, *refusal);
          }
          handler(request, response, *app);
        });
}

// Runs an admin action by its path with none of the route's checks. The caller must have verified
// the admin token, chosen the application and looked at the parameters itself. An unknown path
// gets a 404 reply.
void Emulator::runAdmin(const std::string& path, const HttpRequest& request, HttpResponse& response,
                        const App& app) {
  auto found = adminHandlers_.find(path);
  if (found == adminHandlers_.end()) return replyError(response, 404, "no admin endpoint " + path);
  found->second(request, response, app);
}

// Like adminPost but without an API key: the handler gets no application and must find one itself
// if it needs it. The loopback check is part of adminTokenRefusal().
void Emulator::inspectorPost(const std::string& path, PublicHandler handler) {
  route("POST", path,
        [this, handler = std::move(handler)](const HttpRequest& request, HttpResponse& response) {
          if (std::optional<Refusal> refusal = adminTokenRefusal(request)) {
            return replyError(response, *refusal);
          }
          handler(request, response);
        });
}

void Emulator::inspectorGet(const std::string& path, bool needsAdminToken, PublicHandler handler) {
  route("GET", path,
        [this, needsAdminToken, handler = std::move(handler)](const HttpRequest& request,
                                                              HttpResponse& response) {
          // Checked here as well because a page that needs no token does not go through
          // adminTokenRefusal().
          if (!isLoopbackAddress(request.remoteAddress)) {
            return replyError(response, 403, "the inspector answers only on loopback");
          }
          if (needsAdminToken) {
            if (std::optional<Refusal> refusal = adminTokenRefusal(request)) {
              return replyError(response, *refusal);
            }
          }
          handler(request, response);
        });
}

// An exact match of method and path wins over prefixes. Among prefixes the first one registered
// wins, not the longest, so a more specific prefix must be registered earlier.
void Emulator::dispatch(HttpRequest& request, HttpResponse& response) {
  auto exact = routes_.find({request.method, request.path});
  const PublicHandler* handler = exact != routes_.end() ? &exact->second.handler : nullptr;
  // The length limit bounds the splitting below; a longer path without an exact route ends as a
  // 404.
  if (!handler && request.path.size() <= 1024) {
    for (const PrefixRoute& candidate : prefixRoutes_) {
      if (candidate.method == request.method &&
          request.path.compare(0, candidate.prefix.size(), candidate.prefix) == 0) {
        request.matches.clear();
        std::size_t start = candidate.prefix.size();
        // Splits what follows the prefix at its slashes. With the prefix "/p/", the path "/p/a/b"
        // gives "a" and "b", and "/p/" itself gives one empty match, since the loop also runs when
        // start equals the size.
        while (start <= request.path.size()) {
          std::size_t end = request.path.find('/', start);
          if (end == std::string::npos) end = request.path.size();
          request.matches.push_back(request.path.substr(start, end - start));
          start = end + 1;
        }
        handler = &candidate.handler;
        break;
      }
    }
  }
  run(handler, request, response);
}

// Handles a request on the I/O thread only if it should be brief, since other connections wait for
// that thread meanwhile. False means that nothing was done and the request still has to go through
// dispatch().
bool Emulator::dispatchQuick(HttpRequest& request, HttpResponse& response) {
  if (options_.latencyMs > 0 || request.body.size() > kQuickBodyBytes || !request.parts.empty())
    return false;
  auto exact = routes_.find({request.method, request.path});
  // Prefix routes are not looked up here, so they are left to dispatch(), as are unknown paths.
  if (exact == routes_.end() || exact->second.pace == Pace::MayBlock) return false;
  // A writing route is taken only while no other write is pending; otherwise it might have to wait
  // its turn on this thread.
  if (exact->second.pace == Pace::Write && store_->pendingWrites() > 0) return false;
  // A search whose work grows with the stored text (free text, a pattern) may take as long as
  // its budget allows: on a worker it holds up no connection that shares its I/O thread.
  if (request.hasParam(MC_SEARCH_TEXT)) return false;
  if (std::optional<std::string> condition = request.param(MC_CUSTOM_CONDITION);
      condition && condition->find(OP_REGEX) != std::string::npos) {
    return false;
  }
  // The atomic flag spares requests the mutex in the usual case of no armed fault. Only when it is
  // set is the map searched for this path.
  if (faultsArmed_.load(std::memory_order_acquire)) {
    palvora::detail::MutexLock lock(faultMutex_);
    if (faults_.count(request.path) > 0) return false;
  }
  // The destructor clears the flag however this function is left. The thread goes on to serve
  // other requests, and a flag left set would make applyLatencyAndFaults() skip their faults.
  struct OnIoThread {
    OnIoThread() { tOnIoThread = true; }
    ~OnIoThread() { tOnIoThread = false; }
  } placed;
  run(&exact->second.handler, request, response);
  return true;
}

// Common end of both dispatch paths: gives the request its own budget, maps exceptions to replies
// and logs the result once. A null handler stands for an unknown path.
void Emulator::run(const PublicHandler* handler, HttpRequest& request, HttpResponse& response) {
  RequestWork work(options_.maxScanBytes, request.clientGone, &workStops_);
  bool abandoned = false;  // the log says why
  try {
    // The scope ends with the try block, so building an error reply in a handler below is not
    // charged and cannot throw for lack of budget.
    RequestWork::Scope current(work);
    if (handler) {
      (*handler)(request, response);
    } else {
      replyError(response, 404, "no endpoint at this path");
    }
  } catch (const WorkLimitExceeded& e) {
    // The handler may have filled in part of its reply before it threw, so each error reply starts
    // from a fresh response.
    response = HttpResponse{};
    replyError(response, 503, e.what());
    abandoned = true;
  } catch (const WorkAbandoned& e) {
    response = HttpResponse{};
    replyError(response, 503, e.what());
    abandoned = true;
    // Nobody reads a reply to a client that has gone; a stopping emulator says why, last.
    if (e.why == WorkAbandoned::Why::ClientGone) response.disposition = HttpDisposition::Drop;
    // Applies to both reasons: the connection is not kept for further requests.
    response.closeConnection = true;
  } catch (const StoreFullError&) {
    response = HttpResponse{};
    replyError(response, 507, "storage full");
  } catch (const std::exception& e) {
    // The details go to standard error only; the client gets a general message.
    std::cerr << "palvora-emulator: internal error: " << e.what() << "\n";
    response = HttpResponse{};
    replyError(response, 500, "internal error");
  }
  // For abandoned work the flag makes logRequest() copy the error message into the log line.
  logRequest(request, response, abandoned);
}

// --- parameters ---------------------------------------------------------------------------

namespace {

// Why `text` is no UTF-8 text without NUL (empty when it is one).
std::string textProblem(std::string_view text) {
  // Walks the text one character at a time: `at` stands on a lead byte at each turn, and ASCII
  // takes the short way.
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == 0) return "holds a NUL character";
    if (c < 0x80) {
      ++at;
      continue;
    }
    // The lead byte gives the length of the sequence. Stray continuation bytes (80 to BF), C0 and
    // C1, which could only begin overlong forms, and F5 and above get 0 and are refused.
    std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    // Must come before the second byte is read: a text that ends in the middle of a sequence has
    // none.
    if (length == 0 || text.size() - at < length) return "is not valid UTF-8";
    const auto second = static_cast<unsigned char>(text[at + 1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F)) {
      return "is not valid UTF-8";
    }
    // Every byte after the first must have the form 10xxxxxx. For the three-byte E2 82 AC, 82 and
    // AC both pass.
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return "is not valid UTF-8";
    }
    at += length;
  }
  return "";
}

}  // namespace

// Reports the first problem found, or nullopt. Names and values are checked before the specific
// parameters, so the later messages deal with valid text only.
std::optional<Refusal> Emulator::parameterRefusal(const HttpRequest& request) {
  for (const auto& [name, value] : request.params) {
    // The name is tested before the value because the value's message quotes it, and the reply
    // must be valid UTF-8 itself.
    if (std::string why = textProblem(name); !why.empty()) {
      return Refusal{400, "a parameter name " + why};
    }
    if (std::string why = textProblem(value); !why.empty()) {
      return Refusal{400, "parameter \"" + name + "\" " + why};
    }
  }
  // The only privacy the protocol has, for content and for photos.
  for (const char* name : {MC_CONTENT_PRIVACY, UC_SAVE_PHOTO_URL_PARAMS_PRIVACY}) {
    std::optional<std::string> privacy = request.param(name);
    // An absent parameter is accepted; only one that was sent has to match.
    if (privacy && *privacy != UC_PRIVACY_PUBLIC) {
      return Refusal{
          400, "parameter \"" + std::string(name) + "\" must be \"" + UC_PRIVACY_PUBLIC + "\""};
    }
  }
  // A sort field is a field name as conditions name them.
  if (std::optional<std::string> sortBy = request.param(MC_SORT_BY); sortBy && !sortBy->empty()) {
    if (std::string why = fieldNameProblem(*sortBy); !why.empty()) {
      return Refusal{400, "parameter \"" + std::string(MC_SORT_BY) + "\" " + why};
    }
  }
  return std::nullopt;
}

// --- faults -------------------------------------------------------------------------------

void Emulator::addFault(const std::string& path, FaultMode mode, int count, int stallMs,
                        int retryAfterSeconds) {
  palvora::detail::MutexLock lock(faultMutex_);
  // A path holds one fault at a time: arming it again replaces the mode and the count that was
  // left.
  faults_[path] = Fault{mode, count, stallMs, retryAfterSeconds};
  // The flag is written while the mutex is held, here and wherever the map changes, so the two
  // cannot drift apart. The release pairs with the acquire in dispatchQuick().
  faultsArmed_.store(true, std::memory_order_release);
}

void Emulator::clearFaults() {
  palvora::detail::MutexLock lock(faultMutex_);
  faults_.clear();
  faultsArmed_.store(false, std::memory_order_release);
}

// Counts the requests still to be hit, not the paths: one path with 3 left and another with 1 give
// 4.
int Emulator::armedFaults() {
  palvora::detail::MutexLock lock(faultMutex_);
  int total = 0;
  for (const auto& [path, fault] : faults_) total += fault.remaining;
  return total;
}

nlohmann::json Emulator::faultList() {
  // In FaultMode's order.
  static const char* const kNames[] = {"drop", "stall", "truncate", "unavailable", "busy"};
  palvora::detail::MutexLock lock(faultMutex_);
  nlohmann::json list = nlohmann::json::array();
  // The mode's number is the index into kNames, so a mode added to FaultMode needs its name at the
  // same position in that table.
  for (const auto& [path, fault] : faults_) {
    list.push_back({{"path", path},
                    {"mode", kNames[static_cast<int>(fault.mode)]},
                    {"remaining", fault.remaining}});
  }
  return list;
}

// Returns true when the handler should run, and false when the response is already decided. One
// call uses up one count of the path's fault, so it must be called once per request.
bool Emulator::applyLatencyAndFaults(const HttpRequest& request, HttpResponse& response) {
  // On an I/O thread there is no latency and no fault was armed for this path.
  if (tOnIoThread) return true;
  if (options_.latencyMs > 0) sleepUnlessStopping(options_.latencyMs);
  // The fault is copied out so that the mutex is free before a stall begins; otherwise one stalled
  // request would hold up the others at the lock.
  std::optional<Fault> fault;
  {
    palvora::detail::MutexLock lock(faultMutex_);
    auto found = faults_.find(request.path);
    if (found != faults_.end()) {
      fault = found->second;
      // A fault armed with count 2 hits two requests: the first leaves 1, the second brings it to
      // 0 and removes the entry.
      if (--found->second.remaining <= 0) faults_.erase(found);
      // Lets dispatchQuick() return to its path without the lock once the last fault is used up.
      faultsArmed_.store(!faults_.empty(), std::memory_order_release);
    }
  }
  if (!fault) return true;
  switch (fault->mode) {
    case FaultMode::Drop:
      response.disposition = HttpDisposition::Drop;
      return false;
    case FaultMode::Stall:
      // The client hears nothing during the wait and then loses the connection without a reply.
      sleepUnlessStopping(fault->stallMs);
      response.disposition = HttpDisposition::Drop;
      return false;
    case FaultMode::Truncate:
      // The handler still runs and does its work, as the cut concerns only the sending of its
      // reply.
      response.disposition = HttpDisposition::Truncate;
      return true;
    case FaultMode::Unavailable:
    case FaultMode::Busy:
      // A negative value means that no Retry-After header is sent; 0 is a valid value and is sent.
      if (fault->retryAfterSeconds >= 0) {
        response.setHeader("Retry-After", std::to_string(fault->retryAfterSeconds));
      }
      replyError(response, fault->mode == FaultMode::Busy ? 429 : 503,
                 fault->mode == FaultMode::Busy ? "too many requests (test fault)"
                                                : "service unavailable (test fault)");
      return false;
  }
  return true;
}

// --- request log --------------------------------------------------------------------------

void Emulator::logRequest(const HttpRequest& request, const HttpResponse& response,
                          bool refusedByServer) {
  // Taken first, so that the time spent on building the log entry does not count towards the
  // request.
  const auto now = std::chrono::steady_clock::now();
  // A default time point means the time of arrival was not recorded; the duration then comes out
  // as zero rather than as the time since the clock's origin.
  const auto received =
      request.receivedAt == std::chrono::steady_clock::time_point{} ? now : request.receivedAt;
  const std::string time = logTime(std::chrono::system_clock::now());
  const double ms = elapsedMs(received, now);
  const std::string target = hideSecretsInTarget(request.target);
  // A dropped connection got no reply at all: status 0.
  const int status = response.disposition == HttpDisposition::Drop ? 0 : response.status;
  // The inspector's own polling would crowd out the application's requests.
  if (request.path.compare(0, 3, "/_/") != 0) {
    // The recent list gets the target with its secrets hidden even when the log file is set to
    // show them.
    recent_.add(RequestRecord{0, time, request.method, target, status, ms});
  }
  // Stands after the recent list, which is kept whether or not a log file was asked for.
  if (!log_) return;
  const bool secrets = options_.requestLogSecrets;
  nlohmann::json line;
  line["time"] = time;
  line["method"] = request.method;
  line["target"] = secrets ? request.target : target;
  if (request.targetTruncated) line["targetTruncated"] = true;
  line["status"] = status;
  line["ms"] = ms;
  if (response.disposition == HttpDisposition::Drop) line["fault"] = "drop";
  if (response.disposition == HttpDisposition::Truncate) line["fault"] = "truncate";
  std::optional<std::string> type = request.header("Content-Type");
  line["contentType"] = type ? nlohmann::json(*type) : nlohmann::json(nullptr);
  if (request.isMultipart() && !request.parts.empty()) {
    nlohmann::json parts = nlohmann::json::array();
    // Of a multipart body only the names, types and sizes are logged, so uploaded photos do not
    // fill the file.
    for (const HttpPart& part : request.parts) {
      parts.push_back({{"name", part.name},
                       {"fileName", part.fileName},
                       {"contentType", part.contentType},
                       {"size", part.content.size()}});
    }
    line["parts"] = std::move(parts);
  } else {
    line["body"] = secrets ? request.body : hideSecretsInBody(request.body, type.value_or(""));
  }
  // A refusal of the server itself (a limit) says which one.
  if (refusedByServer && response.contentType == "application/json") {
    // Parsed without exceptions and checked at each level, so that a body of another shape simply
    // leaves out the error field.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains(MC_CONTENT_ERROR) && body[MC_CONTENT_ERROR].is_object()) {
      line["error"] = body[MC_CONTENT_ERROR].value(MC_CONTENT_MESSAGE, "");
    }
  }
  std::string text = jsonText(line) + "\n";
  // The line is built before the lock is taken, which keeps the lock short. Holding it over the
  // write and the flush keeps lines from different threads apart and makes each one readable at
  // once.
  palvora::detail::MutexLock lock(logMutex_);
  std::fwrite(text.data(), 1, text.size(), log_);
  std::fflush(log_);
}

// --- health and admin ---------------------------------------------------------------------

void Emulator::registerFrameRoutes() {
  // Needs no token and touches no store, so it can be answered on an I/O thread even while the
  // workers are busy.
  route(
      "GET", "/health",
      [](const HttpRequest&, HttpResponse& response) {
        replyJson(response, {{"status", "ok"}});
      },
      Pace::Quick);

  adminPost("/admin/reset", [this](const HttpRequest&, HttpResponse& response, const App& app) {
    // Limited to the application whose key came with the request; data of other applications
    // stays.
    store_->resetApp(app.site);
    replyJson(response, {{"reset", app.site}});
  });

  adminPost("/admin/users", [this](const HttpRequest& request, HttpResponse& response,
                                   const App& app) {
    // Without a userId a random one is made: "user-" and 16 hex digits, which passes the check
    // below.
    std::string userId = param(request, "userId").value_or("user-" + randomHex(8));
    if (!isValidSegment(userId)) {
      return replyError(response, 400, "userId must be 1 to 128 of A-Z a-z 0-9 . _ ~ -");
    }
    replyJson(response, {{"userId", userId}, {"securityToken", issueUserToken(app.site, userId)}});
  });

  adminPost("/admin/faults", [this](const HttpRequest& request, HttpResponse& response,
                                    const App&) {
    std::optional<std::string> path = param(request, "path");
    std::string modeName = param(request, "mode").value_or("");
    // Defaults are put in as text, so a missing value passes through the same parser, while a
    // wrong one gives nullopt and is refused below.
    std::optional<int> count = parseInt(param(request, "count").value_or("1"), 1, 1000);
    std::optional<int> ms = parseInt(param(request, "ms").value_or("30000"), 0, 600000);
    // The default of -1 lies inside the accepted range and stands for no Retry-After header.
    std::optional<int> retryAfter =
        parseInt(param(request, "retryAfter").value_or("-1"), -1, 86400);
    static const std::map<std::string, FaultMode> modes = {{"drop", FaultMode::Drop},
                                                           {"stall", FaultMode::Stall},
                                                           {"truncate", FaultMode::Truncate},
                                                           {"unavailable", FaultMode::Unavailable},
                                                           {"busy", FaultMode::Busy}};
    // A missing mode became an empty string, which is not in the map either, so both cases end in
    // the same 400.
    auto mode = modes.find(modeName);
    if (!path || path->empty() || (*path)[0] != '/' || mode == modes.end() || !count || !ms ||
        !retryAfter) {
      return replyError(response, 400,
                        "faults need path=/..., mode=drop|stall|truncate|unavailable|busy, count "
                        "1..1000, ms 0..600000 and retryAfter 0..86400");
    }
    addFault(*path, mode->second, *count, *ms, *retryAfter);
    nlohmann::json reply = {{"path", *path}, {"mode", modeName}, {"count", *count}, {"ms", *ms}};
    if (*retryAfter >= 0) reply["retryAfter"] = *retryAfter;
    replyJson(response, reply);
  });

  adminPost("/admin/faults/clear", [this](const HttpRequest&, HttpResponse& response, const App&) {
    clearFaults();
    replyJson(response, {{"cleared", true}});
  });

  // Moves the emulator's clock forward for every application: tests outside the process see
  // sessions, action tokens, uploads and sign-in waits expire without waiting for them.
  adminPost("/admin/clock", [this](const HttpRequest& request, HttpResponse& response, const App&) {
    const std::string text = param(request, "advanceMs").value_or("");
    std::int64_t ms = 0;
    // Twelve digits always fit into 64 bits, so stoll below cannot throw. The largest step,
    // 31622400000, has eleven. Signs and blanks are refused, so the clock cannot be moved back.
    bool valid = !text.empty() && text.size() <= 12 &&
                 text.find_first_not_of("0123456789") == std::string::npos;
    if (valid) ms = std::stoll(text);
    if (!valid || ms < 1 || ms > kMaxClockAdvanceMs) {
      return replyError(response, 400,
                        "advanceMs must be 1.." + std::to_string(kMaxClockAdvanceMs) +
                            " (milliseconds to move the clock forward)");
    }
    clock_->advance(ms);
    // `now` is read after the step, so a test can compute its expiry times from the reply.
    replyJson(response, {{"advancedMs", ms}, {"now", formatDate(clock_->nowMs())}});
  });
}

}  // namespace palvora::emulator
