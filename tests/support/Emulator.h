// Integration-test support: a palvora-emulator process on a free loopback port, helpers for
// its admin endpoints and request log, and the IntegrationTest fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraPlatform.h"
#include "support/System.h"
#include "support/TestEnvironment.h"

namespace palvora::testing {

// The applications the integration emulator serves.
inline constexpr const char* kIntegrationApiKey = "integration-api-key";
inline constexpr const char* kIntegrationOtherApiKey = "integration-other-api-key";

class EmulatorProcess {
 public:
  struct Launch {
    std::vector<std::string> apiKeys = {kIntegrationApiKey, kIntegrationOtherApiKey};
    bool requestLog = true;
    bool inMemory = true;                // false: the caller passes --data DIR in extraArgs
    std::vector<std::string> extraArgs;  // e.g. {"--latency", "20"}
    bool passAdminToken = true;          // false: the emulator makes its own admin token
  };

  // Starts PALVORA_EMULATOR_PATH --memory (unless told otherwise) --port 0 with the keys (and
  // --request-log into a temporary file) and waits for its "listening on" line. Throws
  // std::runtime_error when the line does not come within 60 s or the process ends first.
  static std::unique_ptr<EmulatorProcess> launch(const Launch& launch);
  // The one emulator of this test binary, started on first use and stopped when the tests end.
  static EmulatorProcess& shared();
  // Stops the shared emulator if it runs (the test environment calls this at the end).
  static void stopShared();

  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // SIGTERM, then waits; the exit status (128+N for a signal), or -1 when already stopped.
  int stop();

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  const std::string& apiKey() const { return apiKeys_.front(); }

  // The admin token this emulator was started with.
  const std::string& adminToken() const { return adminToken_; }

  // --- admin endpoints (loopback, the admin token and an application's API key) ----------
  // POSTs /admin/<path> with the parameters (and adminToken, unless given); the parsed reply
  // (null when none came).
  nlohmann::json admin(const std::string& path, std::map<std::string, std::string> parameters,
                       const std::string& apiKey) const;
  void reset(const std::string& apiKey) const;
  // A test user's security token (the user id is made up when empty).
  std::string mintUserToken(const std::string& userId, const std::string& apiKey) const;
  // Makes the next `count` requests to `path` fail: mode "drop", "stall" (for `ms`),
  // "truncate", "unavailable" (503) or "busy" (429), the last two with Retry-After:
  // `retryAfterSeconds` when it is not negative.
  void fault(const std::string& path, const std::string& mode, int count = 1, int ms = 0,
             int retryAfterSeconds = -1) const;
  void clearFaults() const;

  // --- request log -----------------------------------------------------------------------
  // Every line of the request log so far, parsed (empty without a log).
  std::vector<nlohmann::json> requestLog() const;
  const std::optional<std::filesystem::path>& requestLogPath() const { return requestLog_; }

 private:
  EmulatorProcess() = default;

  std::unique_ptr<ChildProcess> child_;
  std::string url_;
  std::vector<std::string> apiKeys_;
  std::string adminToken_;
  std::unique_ptr<TempDir> dir_;
  std::optional<std::filesystem::path> requestLog_;
};

// Sends one raw request (a request the library would not make) to the emulator at `base`,
// replacing the build-time service address of `request.url`; the parsed reply body, or null.
nlohmann::json sendRaw(const std::string& base, palvora::platform::HttpRequest request);

// Fixture base for integration tests: fresh storage, the shared emulator with both
// applications reset and no faults, the client pointed at it (its runtime service address)
// and configured with kIntegrationApiKey and the cache policy 0. The previous services come
// back afterwards.
class IntegrationTest : public ::testing::Test {
 protected:
  static constexpr const char* kApiKey = kIntegrationApiKey;
  static constexpr const char* kOtherApiKey = kIntegrationOtherApiKey;

  void SetUp() override;
  void TearDown() override;

  EmulatorProcess& emulator() { return *emulator_; }
  // The request log lines written since this test began.
  std::vector<nlohmann::json> requestLog() const;
  // How many of them went to exactly the emulator path `path` (any query).
  std::size_t loggedRequestsTo(const std::string& path) const;
  // A security token for a test user of the main application.
  std::string userToken(const std::string& userId) const {
    return emulator_->mintUserToken(userId, kApiKey);
  }

  std::unique_ptr<TempDir> dir;

 private:
  EmulatorProcess* emulator_ = nullptr;
  std::size_t logStart_ = 0;
};

// The path of a library endpoint on the emulator: the URL without the build-time or the
// runtime service address (and without a trailing '?').
std::string emulatorPath(const char* url);

}  // namespace palvora::testing
