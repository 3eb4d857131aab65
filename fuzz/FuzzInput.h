// Shared by the library's fuzz targets: the input as the reply body the library reads, and a
// quiet platform (no log lines, stores in a private scratch directory) so runs stay fast.
#pragma once

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/Json.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"

namespace palvora::fuzz {

// A temporary directory removed with everything in it when the process exits.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "palvora-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Once per process: logs go nowhere and every store lives under a fresh temporary directory.
inline const std::filesystem::path& quietPlatform() {
  static const ScratchDirectory scratch;
  static const bool ready = [] {
    palvora::platform::setLogSink([](const std::string&) {});
    palvora::platform::useStorageUnder(scratch.path());
    PalvoraClient::initWithApiKey("fuzz-api-key");
    return true;
  }();
  (void)ready;
  return scratch.path();
}

// The input read the way a reply body is read: through the one bounded JSON reader.
inline std::optional<nlohmann::json> replyOf(const std::uint8_t* data, std::size_t size) {
  return palvora::detail::parseJson(data, size);
}

}  // namespace palvora::fuzz
