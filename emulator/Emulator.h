// The emulator's server frame: options, the HTTP server, who is calling (API key or user
// token), size limits, latency, test faults, the request log, admin endpoints and health.
//
// Route modules (ContentRoutes.cpp, PhotoRoutes.cpp, ...) add their endpoints through get()
// and post(): the frame logs the request, applies latency and faults, resolves the caller
// from "st" (or "apiKey") and refuses unknown tokens before the module's handler runs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/ContentRepository.h"
#include "emulator/Sessions.h"
#include "emulator/Store.h"

namespace palvora::emulator {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;                               // 0 picks a free port
  std::optional<std::filesystem::path> dataDir;  // nullopt: in memory
  std::vector<std::string> apiKeys;              // one application per key; at least one
  int latencyMs = 0;                             // added before every API request
  std::optional<std::filesystem::path> requestLog;
  std::size_t maxUrlBytes = std::size_t{1} << 20;    // request line
  std::size_t maxBodyBytes = std::size_t{16} << 20;  // request body
  // Connections served at once: more than the SDK's worker pool holds (64), so an app's own
  // thread still gets through while every background worker keeps a connection open.
  int threads = 160;
  // The address shown for accounts created without one (equal to the library's build setting).
  std::string placeholderEmail = "noreply@palvora.local";
};

// One application: its API key and the site id the replies name it by.
struct App {
  std::string apiKey;
  std::string site;  // derived from the key; never reveals it
};

// Who sent a request.
struct Caller {
  std::string app;                    // the application's site id
  std::optional<std::string> userId;  // set when a user security token authenticated it

  // The owner id of what this caller creates: the user id, or the application's site id.
  const std::string& ownerId() const { return userId ? *userId : app; }
};

// Fault switches for tests, applied to the next `count` requests to one path.
enum class FaultMode {
  Drop,      // close the connection without a reply (nothing is changed)
  Stall,     // send nothing for `stallMs`, then close without a reply (nothing is changed)
  Truncate,  // handle the request, then send the headers and only half of the body
};

using Handler =
    std::function<void(const httplib::Request&, httplib::Response&, const Caller& caller)>;
using PublicHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Emulator {
 public:
  // Opens the store and registers every route module. Throws (StoreError,
  // std::invalid_argument) when the options cannot work.
  explicit Emulator(Options options);
  ~Emulator();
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
  std::string url() const;
  const Options& options() const { return options_; }
  const std::vector<App>& apps() const { return apps_; }

  // --- for route modules ------------------------------------------------------------------
  // Authenticated endpoints (exact paths or httplib patterns).
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // Endpoints without a token (photo addresses): logged, with latency and faults.
  void publicGet(const std::string& pattern, PublicHandler handler);

  Store& store() { return *store_; }
  Sessions& sessions() { return *sessions_; }
  ContentRepository& content() { return *content_; }

  // A security token for `userId` of the application `app` (a site id).
  std::string issueUserToken(const std::string& app, const std::string& userId);
  // The caller named by the request's "st" (else "apiKey") parameter, or nullopt.
  std::optional<Caller> authenticate(const httplib::Request& request);
  // The application of an API key, or nullptr.
  const App* appForApiKey(const std::string& key) const;

  // Arms a fault for the next `count` requests to `path`.
  void addFault(const std::string& path, FaultMode mode, int count, int stallMs);
  void clearFaults();
  // How many requests the armed faults will still take.
  int armedFaults();

 private:
  class HttpServer;
  struct Fault {
    FaultMode mode;
    int remaining;
    int stallMs;
  };

  httplib::Server::Handler wrap(PublicHandler handler);
  // Latency and faults; false when a fault answered the request.
  bool applyLatencyAndFaults(const httplib::Request& request);
  bool sleepUnlessStopping(int ms);
  void registerFrameRoutes();
  void logRequest(const httplib::Request& request);
  void logRejectedLine(const std::string& method, const std::string& target);

  Options options_;
  std::vector<App> apps_;
  std::map<std::string, std::size_t> appByKeyDigest_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<ContentRepository> content_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;

  std::mutex stopMutex_;
  std::condition_variable stopCondition_;
  bool stopping_ = false;
  bool started_ = false;

  std::mutex faultMutex_;
  std::map<std::string, Fault> faults_;

  std::mutex logMutex_;
  std::FILE* log_ = nullptr;
};

// JSON replies with Content-Type application/json.
void replyJson(httplib::Response& response, const nlohmann::json& body, int status = 200);
// {"error":{"message":...}} with `status`.
void replyError(httplib::Response& response, int status, const std::string& message);
// A query parameter, or nullopt when absent.
std::optional<std::string> param(const httplib::Request& request, const std::string& key);

}  // namespace palvora::emulator
