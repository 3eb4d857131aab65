// Per-test isolation: every store and directory under a fresh temporary directory, a
// recording transport installed, a captured log, and a configured client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "support/RecordingTransport.h"

namespace palvora::testing {

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the cache, preferences and credential stores at one scratch directory of this
// process (removed at exit): where tests leave them between tests, never the developer's own.
void useScratchStorage();

// Collects log lines written through the platform log, at every level (the level in force
// comes back afterwards), except the per-request trace lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;

 private:
  palvora::platform::LogLevel previousLevel_;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// Fixture base for unit tests: fresh storage, a recording transport, the client configured
// with kApiKey and the cache policy reset to 0. The previous services come back afterwards.
class UnitTest : public ::testing::Test {
 protected:
  static constexpr const char* kApiKey = "test-api-key";
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TempDir> dir;
  std::shared_ptr<RecordingTransport> transport;
};

}  // namespace palvora::testing
