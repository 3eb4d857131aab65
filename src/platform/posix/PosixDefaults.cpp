// The defaults on POSIX systems: libcurl for HTTP, the XDG base directories for the cache and
// the configuration, and the executable's name from /proc.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "palvora/PalvoraPlatform.h"
#include "platform/PlatformDefaults.h"

namespace palvora::platform {

namespace {

std::filesystem::path xdgDirectory(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  std::filesystem::path root;
  if (value && *value == '/') {
    root = value;
  } else {
    const char* home = std::getenv("HOME");
    root = std::filesystem::path(home && *home ? home : "/tmp") / fallback;
  }
  return root / applicationName();
}

}  // namespace

std::shared_ptr<HttpTransport> detail::makeDefaultTransport() { return makeCurlTransport(); }

std::string detail::executableName() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || target.filename().empty()) return "palvora-app";
  return target.filename().string();
}

std::filesystem::path defaultCacheDirectoryPath() {
  return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path defaultConfigDirectoryPath() {
  return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

}  // namespace palvora::platform
