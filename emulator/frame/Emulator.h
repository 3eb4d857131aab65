// The emulator's server frame: options, the routes, who is calling (API key or user token),
// latency, test faults, the request log, admin endpoints and health.
//
// The emulator owns the stores (one per domain, all on one Store) and the clock, and is the
// route table (frame/Routes.h) the route families add their endpoints to: each family gets
// the table and the stores it uses. The frame logs the request, applies latency and faults,
// resolves the caller from "st" (or "apiKey") and refuses unknown tokens, or checks the admin
// guard, before the family's handler runs. The inspector (Inspector.h) adds its page and JSON
// endpoints through inspectorGet(). Handlers see HttpRequest and fill HttpResponse
// (server/Http.h); the server library stays inside HttpServer.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "frame/RequestLog.h"
#include "frame/Routes.h"
#include "palvora/common/ThreadSafety.h"
#include "server/Http.h"
#include "server/HttpServer.h"
#include "stores/AccountStore.h"
#include "stores/ActionTokenStore.h"
#include "stores/ContentRepository.h"
#include "stores/PhotoStore.h"
#include "stores/PushStore.h"
#include "stores/Sessions.h"
#include "stores/Store.h"

namespace palvora::emulator {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;                               // 0 picks a free port
  std::optional<std::filesystem::path> dataDir;  // nullopt: in memory
  std::vector<std::string> apiKeys;              // one application per key; at least one
  int latencyMs = 0;                             // added before every API request
  std::optional<std::filesystem::path> requestLog;
  // Show secret values (st, apiKey, password, adminToken) in the request log as sent instead
  // of "***".
  bool requestLogSecrets = false;
  // An export (Store::exportTo) loaded into the store at start; refused when the store
  // already holds data, unless `replaceData`.
  std::optional<std::filesystem::path> importFile;
  bool replaceData = false;
  std::size_t maxUrlBytes = std::size_t{1} << 20;    // request target
  std::size_t maxBodyBytes = std::size_t{16} << 20;  // request body
  std::size_t maxHeaderCount = 100;
  std::size_t maxHeaderBytes = std::size_t{64} << 10;
  // Requests handled at once: more than the SDK's worker pool holds (64), so an app's own
  // thread still gets through while every background worker waits on a reply. Connections
  // themselves are not bound to threads (see HttpServer.h).
  int threads = 160;
  // Request line and headers must arrive within this time (see HttpServer.h).
  int headDeadlineMs = 10000;
  // Open connections from one peer address; 0: half of the server's connection limit.
  int maxConnectionsPerAddress = 0;
  // The work one request may do, in bytes of stored text searched (searchText, $regex; see
  // base/RequestWork.h): past it the request is answered 503 and changes nothing.
  std::uint64_t maxScanBytes = std::uint64_t{256} << 20;
  // Admin endpoints need this token as well as a loopback peer; empty: a random one is made
  // (kept in the data directory with dataDir).
  std::string adminToken;
  // User security tokens end this long after sign-in; 0 keeps them forever.
  std::int64_t sessionTtlSeconds = 30LL * 24 * 60 * 60;
  // Shared staging: account changes need the account's own token, registration takes no
  // social ids, addresses are validated and compared after Unicode folding.
  bool strict = false;
  // The address shown for accounts created without one (equal to the library's build setting).
  std::string placeholderEmail = "noreply@palvora.local";
  // The site domain the upload entry names when the client names none (the library's
  // PALVORA_DOMAIN build setting).
  std::string domain = "palvora.local";
  // Where the emulator's time comes from (expiries, throttling, dates); nullptr: the system's
  // clock, which POST /admin/clock moves forward. Tests in the process pass a TestClock.
  std::shared_ptr<Clock> clock;
};

// Fault switches for tests, applied to the next `count` requests to one path.
enum class FaultMode {
  Drop,         // close the connection without a reply (nothing is changed)
  Stall,        // send nothing for `stallMs`, then close without a reply (nothing is changed)
  Truncate,     // handle the request, then send the headers and only half of the body
  Unavailable,  // answer 503 without handling the request (nothing is changed)
  Busy,         // answer 429 without handling the request (nothing is changed)
};

class Emulator final : public RouteTable {
 public:
  // Opens the store and registers every route module. Throws (StoreError,
  // std::invalid_argument) when the options cannot work.
  explicit Emulator(Options options);
  ~Emulator() override;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds and serves on a background thread; false (with a reason) when it cannot listen.
  bool start(std::string* error = nullptr);
  // Stops serving (stalled requests end at once) and waits for the server thread.
  void stop();
  // Blocks until stop() has been called.
  void waitUntilStopped();

  int port() const { return port_; }
  // "http://HOST:PORT" (IPv6 hosts in brackets).
  std::string url() const override;
  const Options& options() const { return options_; }
  const std::vector<App>& apps() const { return apps_; }

  // The admin token (given, kept or made at start).
  const std::string& adminToken() const { return adminToken_; }

  // --- the route table (frame/Routes.h) ---------------------------------------------------
  void get(const std::string& path, Handler handler, Pace pace = Pace::MayBlock) override;
  void post(const std::string& path, Handler handler, Pace pace = Pace::MayBlock) override;
  void publicGet(const std::string& prefix, PublicHandler handler) override;
  void adminPost(const std::string& path, AdminHandler handler) override;
  std::optional<Caller> callerOf(const std::string& token) override;
  // GET endpoints of the inspector page: a loopback peer and, with `needsAdminToken`, the
  // admin token. They see every application, so they ask for no API key.
  void inspectorGet(const std::string& path, bool needsAdminToken, PublicHandler handler);
  // POST endpoints of the inspector page's actions: a loopback peer and the admin token.
  void inspectorPost(const std::string& path, PublicHandler handler);
  // Runs the admin endpoint registered at `path` (adminPost) for `app`, with the request's
  // parameters, behind no guard of its own: for callers that checked the admin token already
  // (the inspector's actions). 404 when no admin endpoint is there.
  void runAdmin(const std::string& path, const HttpRequest& request, HttpResponse& response,
                const App& app);

  // --- the stores, one per domain, and the clock they all read ---------------------------
  Store& store() { return *store_; }
  ContentRepository& content() { return *content_; }
  AccountStore& accounts() { return *accounts_; }
  Sessions& sessions() { return *sessions_; }
  PushStore& pushes() { return *pushes_; }
  PhotoStore& photos() { return *photos_; }
  ActionTokenStore& actionTokens() { return *actionTokens_; }
  Clock& clock() { return *clock_; }

  // A security token for `userId` of the application `app` (a site id).
  std::string issueUserToken(const std::string& app, const std::string& userId);
  // The caller named by the request's "st" (else "apiKey") parameter, or nullopt.
  std::optional<Caller> authenticate(const HttpRequest& request);
  // The refusal of a caller that is not on loopback or lacks the admin token, or nullopt.
  std::optional<Refusal> adminTokenRefusal(const HttpRequest& request) const;
  // The admin guard's refusal for this request, or nullopt (then `app` is set).
  std::optional<Refusal> adminRefusal(const HttpRequest& request, const App** app) const;
  // The application of an API key, or nullptr.
  const App* appForApiKey(const std::string& key) const;

  // The last answered requests, secrets hidden (for the inspector).
  const RecentRequests& recentRequests() const { return recent_; }

  // Arms a fault for the next `count` requests to `path`. `retryAfterSeconds` (when not
  // negative) is the Retry-After header of the Unavailable and Busy answers.
  void addFault(const std::string& path, FaultMode mode, int count, int stallMs,
                int retryAfterSeconds = -1);
  void clearFaults();
  // How many requests the armed faults will still take.
  int armedFaults();
  // The armed faults by path: {"path", "mode", "remaining"} each, in path order.
  nlohmann::json faultList();

 private:
  struct Fault {
    FaultMode mode;
    int remaining;
    int stallMs;
    int retryAfterSeconds;
  };
  struct Route {
    PublicHandler handler;
    Pace pace = Pace::MayBlock;
  };
  struct PrefixRoute {
    std::string method;
    std::string prefix;
    PublicHandler handler;
  };

  void route(const std::string& method, const std::string& path, PublicHandler handler,
             Pace pace = Pace::MayBlock);
  // `handler` behind latency, faults and the caller check (401 without a known token).
  PublicHandler authenticated(Handler handler);
  // Finds the route and runs it (on a server worker thread).
  void dispatch(HttpRequest& request, HttpResponse& response);
  // On a server I/O thread: runs a Quick route when no latency and no armed fault applies to
  // it, the body is small and it searches no free text or pattern; false (nothing done)
  // otherwise.
  bool dispatchQuick(HttpRequest& request, HttpResponse& response);
  // Runs `handler` (404 when null) within the request's work budget, maps store and internal
  // errors and abandoned work, logs the request.
  void run(const PublicHandler* handler, HttpRequest& request, HttpResponse& response);
  // The refusal of a request whose parameters the protocol does not allow (bytes that are not
  // UTF-8 text, a NUL, a privacy or sort field it has no use for), or nullopt.
  static std::optional<Refusal> parameterRefusal(const HttpRequest& request);
  // Latency and faults; false when a fault answered the request.
  bool applyLatencyAndFaults(const HttpRequest& request, HttpResponse& response);
  bool sleepUnlessStopping(int ms);
  void registerFrameRoutes();
  // One line per request; `refusedByServer` adds the error of a refused limit (or of work
  // abandoned or past its budget).
  void logRequest(const HttpRequest& request, const HttpResponse& response, bool refusedByServer);

  std::string adminToken_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::map<std::string, AdminHandler> adminHandlers_;  // by path, for runAdmin
  std::vector<PrefixRoute> prefixRoutes_;

  Options options_;
  std::vector<App> apps_;
  std::map<std::string, std::size_t> appByKeyDigest_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ContentRepository> content_;
  std::unique_ptr<AccountStore> accounts_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<PushStore> pushes_;
  std::unique_ptr<PhotoStore> photos_;
  std::unique_ptr<ActionTokenStore> actionTokens_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;

  palvora::detail::Mutex stopMutex_;
  palvora::detail::CondVar stopCondition_;
  bool stopping_ GUARDED_BY(stopMutex_) = false;
  // Set first thing in stop(): the requests' work (RequestWork) ends at its next charge.
  std::atomic<bool> workStops_{false};
  bool started_ = false;

  palvora::detail::Mutex faultMutex_;
  std::map<std::string, Fault> faults_ GUARDED_BY(faultMutex_);
  // Whether faults_ holds any fault, readable without the lock on the I/O threads.
  std::atomic<bool> faultsArmed_{false};

  palvora::detail::Mutex logMutex_;  // one request's line is one write
  std::FILE* log_ = nullptr;
  RecentRequests recent_;
};

}  // namespace palvora::emulator
