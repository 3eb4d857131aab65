// The registry of installed platform services, and the small services with no state.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"
#include "platform/AtomicFile.h"
#include "platform/KeyringStore.h"
#include "platform/Log.h"
#include "platform/PlatformDefaults.h"

namespace palvora::platform {

namespace {

// Holds the process-wide services behind one mutex. A getter returns what a setter installed or,
// on first use, builds the default and keeps it. Logging takes its sink from the same registry but
// keeps its level in a separate atomic, so a filtered line takes no lock. Header blocks are kept
// as one string of "name: value" lines: the adding methods admit only well-formed lines, and the
// lookups rely on that when they split the block.
struct Registry {
  palvora::detail::Mutex mutex;
  std::shared_ptr<HttpTransport> transport GUARDED_BY(mutex);
  std::shared_ptr<CacheDirectory> cacheDirectory GUARDED_BY(mutex);
  std::shared_ptr<PreferencesStore> preferences GUARDED_BY(mutex);
  std::shared_ptr<SecureCredentialStore> credentials GUARDED_BY(mutex);
  std::shared_ptr<WorkerPool> workerPool GUARDED_BY(mutex);
  std::shared_ptr<const LogSink> logSink GUARDED_BY(mutex);
  // Empty means not determined yet; applicationName() then fills it from the executable's name.
  std::string applicationName GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: usable while the process exits
  return *r;
}

// Returns the service in the slot, building it when the slot is null. Two threads may both build a
// default; the first to store it wins and both return that one. Installing null therefore brings
// the default back at the next call.
template <typename T, typename Make>
std::shared_ptr<T> getOrMake(std::shared_ptr<T> Registry::*slot, Make make) {
  {
    palvora::detail::MutexLock lock(registry().mutex);
    if (registry().*slot) return registry().*slot;
  }
  // Built outside the lock (the default may ask for the application name).
  std::shared_ptr<T> made = make();
  palvora::detail::MutexLock lock(registry().mutex);
  // Checked again because another thread, or a setter, may have filled the slot while the lock was
  // free; its service must not be overwritten.
  if (!(registry().*slot)) registry().*slot = made;
  return registry().*slot;
}

template <typename T>
void install(std::shared_ptr<T> Registry::*slot, std::shared_ptr<T> value) {
  palvora::detail::MutexLock lock(registry().mutex);
  registry().*slot = std::move(value);
}

}  // namespace

std::shared_ptr<HttpTransport> transport() {
  return getOrMake(&Registry::transport, [] { return detail::makeDefaultTransport(); });
}
void setTransport(std::shared_ptr<HttpTransport> t) { install(&Registry::transport, std::move(t)); }

std::shared_ptr<CacheDirectory> cacheDirectory() {
  return getOrMake(&Registry::cacheDirectory,
                   [] { return makeFileCacheDirectory(defaultCacheDirectoryPath()); });
}
void setCacheDirectory(std::shared_ptr<CacheDirectory> d) {
  install(&Registry::cacheDirectory, std::move(d));
}

std::shared_ptr<PreferencesStore> preferences() {
  return getOrMake(&Registry::preferences, [] {
    return makeFilePreferencesStore(defaultConfigDirectoryPath() / "preferences.json");
  });
}
void setPreferences(std::shared_ptr<PreferencesStore> s) {
  install(&Registry::preferences, std::move(s));
}

std::shared_ptr<SecureCredentialStore> credentials() {
  return getOrMake(&Registry::credentials, [] {
    return detail::makeDesktopCredentialStore(defaultConfigDirectoryPath() / "credentials" /
                                              "credentials.json");
  });
}
void setCredentials(std::shared_ptr<SecureCredentialStore> s) {
  install(&Registry::credentials, std::move(s));
}

std::shared_ptr<WorkerPool> workerPool() {
  return getOrMake(&Registry::workerPool, [] { return makeElasticWorkerPool(); });
}
void setWorkerPool(std::shared_ptr<WorkerPool> pool) {
  install(&Registry::workerPool, std::move(pool));
}

namespace {

// A function-local static, so that logging from another file's static initializer finds it
// constructed. Relaxed access is enough, since the level guards no other data.
std::atomic<int>& levelInForce() {
  static std::atomic<int> level{static_cast<int>(LogLevel::Warning)};
  return level;
}

}  // namespace

bool logEnabled(LogLevel level) {
  // Levels grow with verbosity: with warning (1) in force, error (0) passes and info (2) does not.
  return static_cast<int>(level) <= levelInForce().load(std::memory_order_relaxed);
}

void setLogLevel(LogLevel level) {
  levelInForce().store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel logLevel() {
  return static_cast<LogLevel>(levelInForce().load(std::memory_order_relaxed));
}

void log(LogLevel level, const std::string& line) {
  if (!logEnabled(level)) return;
  std::shared_ptr<const LogSink> sink;
  {
    palvora::detail::MutexLock lock(registry().mutex);
    // Copied under the lock and called after its release: the sink may itself log or replace the
    // sink without deadlock, and it stays alive through the call. Several threads may be inside it
    // at once.
    sink = registry().logSink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    // One write per line, so that lines from several threads never interleave.
    std::string out =
        std::string("palvora ") + palvora::detail::logLevelName(level) + ": " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
}

void log(const std::string& line) { log(LogLevel::Info, line); }

void setLogSink(LogSink sink) {
  palvora::detail::MutexLock lock(registry().mutex);
  registry().logSink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

namespace {
struct RandomSource {
  palvora::detail::Mutex mutex;
  std::mt19937 engine GUARDED_BY(mutex){std::random_device{}()};
};
}  // namespace

// The engine's state changes with each draw, so callers take turns on the mutex.
std::uint32_t random32() {
  static RandomSource source;
  palvora::detail::MutexLock lock(source.mutex);
  return static_cast<std::uint32_t>(source.engine());
}

std::string applicationName() {
  {
    palvora::detail::MutexLock lock(registry().mutex);
    if (!registry().applicationName.empty()) return registry().applicationName;
  }
  std::string name = detail::executableName();
  palvora::detail::MutexLock lock(registry().mutex);
  // A name set while the lock was free is kept; the executable's name fills only an empty slot.
  if (registry().applicationName.empty()) registry().applicationName = name;
  return registry().applicationName;
}

// Services already built are not rebuilt. The keyring store, for one, copies the name when it is
// made, so set the name before credentials() is first called.
void setApplicationName(const std::string& name) {
  // A name is one path component: it never leaves the per-user directories.
  std::string safe;
  for (char c : name) safe += detail::unsafeInFileName(c) ? '_' : c;
  if (safe.empty() || safe == "." || safe == "..") safe = "palvora-app";
  palvora::detail::MutexLock lock(registry().mutex);
  registry().applicationName = safe;
}

// Replaces the three stores one after another and copies nothing from the earlier ones.
// Credentials go straight to the file store, so the desktop keyring is not consulted.
void useStorageUnder(const std::filesystem::path& root) {
  setCacheDirectory(makeFileCacheDirectory(root / "cache"));
  setPreferences(makeFilePreferencesStore(root / "config" / "preferences.json"));
  setCredentials(makeFileCredentialStore(root / "config" / "credentials" / "credentials.json"));
}

}  // namespace palvora::platform

namespace palvora::platform {

namespace {

bool isHeaderBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only, so that matching header names does not depend on the process locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result points into the caller's text and must not outlive it. Text made up of blanks gives
// an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isHeaderBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHeaderBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each(name, value)` for every line of a header block (the value trimmed) until it
// returns true.
template <typename Each>
void forEachHeader(const std::string& block, Each each) {
  std::size_t at = 0;
  while (at < block.size()) {
    // Always found, because both adding methods end each line with '\n'. In "A: 1\nB: 2\n" the
    // first end is 4, the line is "A: 1" and the next starts at 5.
    const std::size_t end = block.find('\n', at);
    const std::string_view line(block.data() + at, end - at);
    at = end + 1;
    // Each stored line has a colon after a non-empty name. The first one splits it, so a value
    // such as "a:b" stays whole.
    const std::size_t colon = line.find(':');
    if (each(line.substr(0, colon), trimmed(line.substr(colon + 1)))) return;
  }
}

}  // namespace

void HttpHeaders::add(std::string_view name, std::string_view value) {
  // A colon in the name would move the split, a line break would start another line, and a leading
  // blank would look like a continuation of the previous header. Such names are dropped silently.
  if (name.empty() || name.find_first_of(":\n") != std::string_view::npos ||
      isHeaderBlank(name.front())) {
    return;
  }
  block_.append(name);
  block_ += ": ";
  // A line break in the value would start another header.
  for (char c : trimmed(value)) block_ += c == '\n' || c == '\r' ? ' ' : c;
  block_ += '\n';
}

void HttpHeaders::addLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  // Drops status lines without a colon, the blank line that ends a header block, and continuation
  // lines. An empty line has no colon, so front() is not reached for it.
  if (colon == 0 || colon == std::string_view::npos || isHeaderBlank(line.front())) return;
  // libcurl hands over one line at a time, so a line break can only end it.
  if (line.find('\n') < line.size() - 1) return;
  block_.append(line);
  if (block_.back() != '\n') block_ += '\n';
}

// Gives the first header of that name, ignoring ASCII case; later duplicates show only in list().
// A header with an empty value gives an empty string, not nullopt.
std::optional<std::string> HttpHeaders::find(std::string_view name) const {
  std::optional<std::string> found;
  forEachHeader(block_, [&](std::string_view lineName, std::string_view value) {
    // Equal lengths keep both indexes below in range.
    if (lineName.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (lowerAscii(lineName[i]) != lowerAscii(name[i])) return false;
    }
    found = std::string(value);
    return true;
  });
  return found;
}

std::optional<std::string> HttpReply::header(const std::string& name) const {
  return headers.find(name);
}

// Keeps duplicates and the order of arrival, with names in lower case.
std::vector<std::pair<std::string, std::string>> HttpHeaders::list() const {
  std::vector<std::pair<std::string, std::string>> headers;
  forEachHeader(block_, [&](std::string_view name, std::string_view value) {
    std::string lower(name);
    for (char& c : lower) c = lowerAscii(c);
    headers.emplace_back(std::move(lower), std::string(value));
    return false;
  });
  return headers;
}

}  // namespace palvora::platform

namespace palvora::detail {

namespace {
// Indexed by the numeric LogLevel, so the order must match the enum; parseLogLevel turns the index
// back into a level.
constexpr const char* kLevelNames[] = {"error", "warning", "info", "debug"};
}  // namespace

const char* logLevelName(platform::LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<platform::LogLevel> parseLogLevel(const std::string& text) {
  for (int i = 0; i < 4; ++i) {
    if (text == kLevelNames[i]) return static_cast<platform::LogLevel>(i);
  }
  return std::nullopt;
}

void applyLogLevelFromEnvironment() {
  const char* value = std::getenv(kLogLevelVariable);
  if (!value || !*value) return;
  // Bounds the copy of an overlong setting. A cut value still matches no name, as the longest has
  // 7 characters.
  std::string text(value, ::strnlen(value, 32));
  if (auto level = parseLogLevel(text)) {
    platform::setLogLevel(*level);
  } else {
    platform::log(platform::LogLevel::Warning, std::string(kLogLevelVariable) +
                                                   " is not one of error, warning, info, debug;"
                                                   " the log level stays " +
                                                   logLevelName(platform::logLevel()));
  }
}

}  // namespace palvora::detail
