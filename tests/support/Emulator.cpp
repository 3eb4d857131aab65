/*
 * Starts an emulator as a child process, reads its address from its output, and drives it over
 * HTTP through its admin endpoints and the request log it writes to a file. One shared instance,
 * guarded by a mutex, serves the integration fixture. Before each test the fixture resets the
 * emulator's applications and faults, notes how long the log already is, and then points the
 * client at it, so tests share a process but not their log entries. Admin helpers go through
 * admin(), which reports trouble as a null or discarded JSON value, and they turn that into
 * exceptions.
 */
#include "support/Emulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/ClientState.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraURLConstants.h"
#include "platform/PlatformDefaults.h"

namespace palvora::testing {

namespace platform = palvora::platform;

namespace {

#ifdef PALVORA_EMULATOR_PATH
constexpr const char* kEmulatorPath = PALVORA_EMULATOR_PATH;
#else
// An empty path marks a build without an emulator; launch() then throws unless the environment
// names one.
constexpr const char* kEmulatorPath = "";
#endif

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(20);

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

// The slot is allocated once and never deleted, so no static destructor stops the child during
// program exit. Stopping is left to stopShared(), and callers must hold sharedMutex() while they
// use the slot.
std::unique_ptr<EmulatorProcess>& sharedSlot() {
  static std::unique_ptr<EmulatorProcess>* slot = new std::unique_ptr<EmulatorProcess>();
  return *slot;
}

// Stops the shared emulator when the test program's tests are over.
class SharedEmulatorEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { EmulatorProcess::stopShared(); }
};

// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// environment object.
[[maybe_unused]] ::testing::Environment* const kSharedEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedEmulatorEnvironment);

}  // namespace

std::unique_ptr<EmulatorProcess> EmulatorProcess::launch(const Launch& launch) {
  // PALVORA_TEST_EMULATOR picks another build of the emulator (the ThreadSanitizer run uses
  // one built without it: the emulator links a prebuilt HTTP server library that
  // ThreadSanitizer cannot see into).
  const char* chosen = std::getenv("PALVORA_TEST_EMULATOR");
  // A variable that is set but empty counts as unset.
  const std::string emulatorPath = chosen && *chosen ? chosen : kEmulatorPath;
  if (emulatorPath.empty()) throw std::runtime_error("this build has no palvora-emulator");
  std::unique_ptr<EmulatorProcess> process(new EmulatorProcess());
  process->apiKeys_ = launch.apiKeys;
  process->dir_ = std::make_unique<TempDir>();
  // The process id and the object's address keep the tokens of emulators running at the same time
  // apart.
  process->adminToken_ = "test-admin-" + std::to_string(currentProcessId()) + "-" +
                         std::to_string(reinterpret_cast<std::uintptr_t>(process.get()));

  // Port 0 lets the system choose a free port, so the real address is known only from the line
  // awaited below.
  std::vector<std::string> args = {emulatorPath, "--port", "0", "--host", "127.0.0.1"};
  if (launch.inMemory) args.push_back("--memory");
  for (const std::string& key : launch.apiKeys) {
    args.push_back("--api-key");
    args.push_back(key);
  }
  if (launch.requestLog) {
    process->requestLog_ = process->dir_->path() / "requests.jsonl";
    args.push_back("--request-log");
    args.push_back(ChildProcess::pathForChild(*process->requestLog_));
  }
  args.insert(args.end(), launch.extraArgs.begin(), launch.extraArgs.end());
  // The admin token the tests send, unless the launch names its own.
  auto named = std::find(launch.extraArgs.begin(), launch.extraArgs.end(), "--admin-token");
  // A flag in last place has no value to read, hence the second check.
  if (named != launch.extraArgs.end() && named + 1 != launch.extraArgs.end()) {
    process->adminToken_ = *(named + 1);
  } else if (launch.passAdminToken) {
    args.push_back("--admin-token");
    args.push_back(process->adminToken_);
  }
  process->child_ = ChildProcess::start(args);
  try {
    process->url_ = process->child_->awaitLine("listening on ", kStartLimit);
  } catch (const std::runtime_error& e) {
    // Unwinding destroys `process`, whose destructor stops the child, so a failed start leaves
    // none running.
    throw std::runtime_error(std::string("palvora-emulator: ") + e.what());
  }
  return process;
}

// Launching under the lock makes concurrent first callers wait for one process. If launch()
// throws, the slot stays empty and the next call tries again. The reference is valid only until
// stopShared().
EmulatorProcess& EmulatorProcess::shared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = launch(Launch{});
  return *sharedSlot();
}

void EmulatorProcess::stopShared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedSlot().reset();
}

// Stopping in the body ends the child before the members go, among them dir_, which holds the
// request log.
EmulatorProcess::~EmulatorProcess() { stop(); }

int EmulatorProcess::stop() {
  if (!child_) return -1;
  const int status = child_->stop(kStopLimit);
  // Dropping the child makes a second stop(), such as the destructor's, return at once.
  child_.reset();
  return status;
}

nlohmann::json EmulatorProcess::admin(const std::string& path,
                                      std::map<std::string, std::string> parameters,
                                      const std::string& apiKey) const {
  // `apiKey` replaces any "apiKey" entry the caller passed, whereas a given "adminToken" is kept,
  // which lets a test send a wrong one.
  parameters["apiKey"] = apiKey;
  if (!parameters.count("adminToken")) parameters["adminToken"] = adminToken_;
  std::string url = url_ + "/admin/" + path;
  char separator = '?';
  // The parameters travel in the query, in the map's key order: userId "u 1" gives
  // ?adminToken=...&apiKey=...&userId=u%201. Only values are escaped, so keys must be plain.
  for (const auto& [key, value] : parameters) {
    url += separator + key + "=" + PalvoraClient::escapeParameterValue(value);
    separator = '&';
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  platform::HttpReply reply = platform::detail::makeDefaultTransport()->perform(request);
  if (!reply.received()) return nullptr;
  // With exceptions off, a body that is not JSON gives a discarded value, which fails the
  // is_object() checks of the callers. The HTTP status is not looked at.
  return nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
}

void EmulatorProcess::reset(const std::string& apiKey) const {
  nlohmann::json reply = admin("reset", {}, apiKey);
  if (!reply.is_object() || !reply.contains("reset"))
    throw std::runtime_error("emulator reset failed");
}

std::string EmulatorProcess::mintUserToken(const std::string& userId,
                                           const std::string& apiKey) const {
  std::map<std::string, std::string> parameters;
  if (!userId.empty()) parameters["userId"] = userId;
  nlohmann::json reply = admin("users", parameters, apiKey);
  // On a mutable object, operator[] adds a null for a missing key, so an absent token also ends in
  // the throw.
  if (!reply.is_object() || !reply["securityToken"].is_string()) {
    throw std::runtime_error("the emulator issued no user token");
  }
  return reply["securityToken"].get<std::string>();
}

void EmulatorProcess::fault(const std::string& path, const std::string& mode, int count, int ms,
                            int retryAfterSeconds) const {
  std::map<std::string, std::string> parameters = {
      {"path", path}, {"mode", mode}, {"count", std::to_string(count)}, {"ms", std::to_string(ms)}};
  // Zero is sent as a real value; only a negative number leaves the parameter out.
  if (retryAfterSeconds >= 0) parameters["retryAfter"] = std::to_string(retryAfterSeconds);
  nlohmann::json reply = admin("faults", std::move(parameters), apiKey());
  if (!reply.is_object() || !reply.contains("mode"))
    throw std::runtime_error("arming a fault failed");
}

void EmulatorProcess::clearFaults() const {
  nlohmann::json reply = admin("faults/clear", {}, apiKey());
  if (!reply.is_object() || !reply.contains("cleared"))
    throw std::runtime_error("clearing faults failed");
}

// Rereads the whole file on each call. A line that does not parse still takes a place in the
// result, so indexes keep matching the log's non-empty lines.
std::vector<nlohmann::json> EmulatorProcess::requestLog() const {
  std::vector<nlohmann::json> lines;
  if (!requestLog_) return lines;
  std::ifstream in(*requestLog_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

nlohmann::json sendRaw(const std::string& base, platform::HttpRequest request) {
  const std::string buildTimeBase = PALVORA_SERVICE_BASE_URL;
  // Only a leading build-time address is swapped; any other URL is sent as given.
  if (request.url.rfind(buildTimeBase, 0) == 0) {
    request.url = base + request.url.substr(buildTimeBase.size());
  }
  platform::HttpReply reply = platform::detail::makeDefaultTransport()->perform(request);
  if (!reply.received()) return nullptr;
  return nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
}

void IntegrationTest::SetUp() {
  dir = std::make_unique<TempDir>();
  platform::useStorageUnder(dir->path());
  try {
    emulator_ = &EmulatorProcess::shared();
    emulator_->reset(kApiKey);
    emulator_->reset(kOtherApiKey);
    emulator_->clearFaults();
  } catch (const std::exception& e) {
    // FAIL() returns from SetUp and the test body is skipped, but TearDown still runs, so it must
    // not use emulator_.
    FAIL() << "the emulator is not usable: " << e.what();
  }
  // Counted after the resets, so whatever they or earlier tests logged is left out: with 40 lines
  // here, the test's own begin at index 40.
  logStart_ = emulator_->requestLog().size();
  platform::setTransport(platform::detail::makeDefaultTransport());
  PalvoraClient::setServiceBaseUrl(emulator_->url());
  PalvoraClient::initWithApiKey(kApiKey);
  PalvoraClient::setCacheType(0);
}

void IntegrationTest::TearDown() {
  PalvoraClient::finish();
  PalvoraClient::setOptions(PalvoraClientOptions{});
  palvora::detail::forgetServiceAddress();
  platform::setTransport(platform::detail::makeDefaultTransport());
  useScratchStorage();
  // Goes last, after useScratchStorage(), because SetUp placed the storage inside this directory.
  dir.reset();
}

std::vector<nlohmann::json> IntegrationTest::requestLog() const {
  std::vector<nlohmann::json> all = emulator_->requestLog();
  if (logStart_ >= all.size()) return {};
  return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(logStart_),
                                     all.end());
}

std::size_t IntegrationTest::loggedRequestsTo(const std::string& path) const {
  std::size_t count = 0;
  for (const nlohmann::json& line : requestLog()) {
    const std::string target = line.value("target", "");
    // The character after the prefix decides: "/a/b" matches "/a/b" and "/a/b?x=1" but not
    // "/a/bc". The size test comes first so that the index stays in range.
    if (target.compare(0, path.size(), path) == 0 &&
        (target.size() == path.size() || target[path.size()] == '?')) {
      ++count;
    }
  }
  return count;
}

std::string emulatorPath(const char* url) {
  std::string text = url;
  // Endpoint constants hold the build-time address; composed URLs the one in force.
  for (const std::string& base :
       {std::string(UC_SERVICE_BASE_URL), PalvoraClient::serviceBaseUrl()}) {
    if (text.compare(0, base.size(), base) == 0) {
      text.erase(0, base.size());
      // At most one address is removed, and a URL that starts with neither keeps its full text.
      break;
    }
  }
  if (!text.empty() && text.back() == '?') text.pop_back();
  return text;
}

}  // namespace palvora::testing
