#include "support/TestEnvironment.h"

#include "core/ClientState.h"

#include <cstdlib>

#include "palvora/PalvoraClient.h"
#include "platform/AtomicFile.h"
#include "platform/PlatformDefaults.h"
#include "support/System.h"

namespace palvora::testing {

TempDir::TempDir() { path_ = makeTemporaryDirectory(); }

TempDir::~TempDir() {
  // Cache entries still being written behind a test must not land while (or after) the
  // directory goes: a file renamed away under remove_all can keep it looping (libstdc++ on
  // Windows), and a late write would make the directory again.
  palvora::platform::detail::drainCacheWrites();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void useScratchStorage() {
  // Built on the first call, so it is ready even during static initialization.
  static TempDir scratch;
  palvora::platform::useStorageUnder(scratch.path());
}

namespace {
// Before any test runs, every store of a test program is a scratch file store: the defaults
// (the developer's own keyring and home directories) are never reached.
[[maybe_unused]] const bool kScratchStorageFirst = (useScratchStorage(), true);
}  // namespace

LogCapture::LogCapture()
    : previousLevel_(palvora::platform::logLevel()),
      mutex_(std::make_shared<std::mutex>()),
      lines_(std::make_shared<std::vector<std::string>>()) {
  // The sink holds its own shared pointers, not this object.
  auto mutex = mutex_;
  auto lines = lines_;
  palvora::platform::setLogLevel(palvora::platform::LogLevel::Debug);
  palvora::platform::setLogSink([mutex, lines](const std::string& line) {
    // The per-request trace lines are left out (LogTest checks them).
    if (line.find(" bytes sent, ") != std::string::npos) return;
    std::lock_guard<std::mutex> lock(*mutex);
    lines->push_back(line);
  });
}

LogCapture::~LogCapture() {
  palvora::platform::setLogSink(nullptr);
  palvora::platform::setLogLevel(previousLevel_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return *lines_;
}

void UnitTest::SetUp() {
  dir = std::make_unique<TempDir>();
  palvora::platform::useStorageUnder(dir->path());
  transport = std::make_shared<RecordingTransport>();
  palvora::platform::setTransport(transport);
  PalvoraClient::initWithApiKey(kApiKey);
  PalvoraClient::setCacheType(0);
}

void UnitTest::TearDown() {
  PalvoraClient::finish();
  PalvoraClient::setOptions(PalvoraClientOptions{});
  palvora::detail::forgetServiceAddress();
  palvora::platform::setTransport(palvora::platform::detail::makeDefaultTransport());
  useScratchStorage();
  dir.reset();
}

}  // namespace palvora::testing
