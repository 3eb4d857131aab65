/// @file
/// The platform layer: everything the library needs from its host, behind small interfaces.
/// Each service has a default Linux implementation; an application (or a test) may install
/// its own at any time. Installed services are shared by every thread.
///
/// Threads: every getter and setter may run on any thread at any time; a service installed while
/// requests run is used from the next call on. The library calls installed services from any
/// thread, often several at once, so an installed service must be thread-safe. The log level and
/// sink are process-wide.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraSocialPlatform.h"

PALVORA_API_BEGIN

namespace palvora::platform {

/// Raw bytes.
using Bytes = std::vector<std::uint8_t>;

/// The single file part of a multipart/form-data POST.
struct MultipartFile {
  /// The form field name of the part.
  std::string fieldName;
  /// The file name sent with the part.
  std::string fileName;
  /// The part's Content-Type.
  std::string contentType;
  /// The file's bytes.
  Bytes content;
};

/// Lets a caller stop a request in flight; shared between the caller and the transport.
class CancellationToken {
 public:
  /// Asks the transport to stop the request.
  void cancel() { cancelled_.store(true); }
  /// True once cancel was called.
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

/// Called while a request body goes out: bytes sent so far and the total to send.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

/// One HTTP request: method, URL, the single Content-Type header (when set), a body or one
/// multipart file part, and the limits it runs under.
struct HttpRequest {
  /// GET or POST.
  std::string method;
  /// The complete URL, query included.
  std::string url;
  /// The Content-Type header, when the request has a body.
  std::optional<std::string> contentType;
  /// The body, when there is one.
  std::optional<Bytes> body;
  /// When set, the request is a multipart/form-data POST holding this one part (no body).
  std::optional<MultipartFile> file;
  /// False for requests that change something (creates, updates, deletes, sign-ins, pushes):
  /// they go on a fresh connection and are never sent a second time by the transport.
  bool mayReuseConnection = true;
  /// How long connecting may take.
  std::chrono::milliseconds connectTimeout{30000};
  /// The request fails when no byte moves either way for this long.
  std::chrono::milliseconds inactivityTimeout{60000};
  /// The whole exchange (connect, send, reply) must end within this.
  std::chrono::milliseconds deadline{120000};
  /// A reply body (or header block) larger than this fails the request.
  std::size_t maxReplyBytes = 64u * 1024u * 1024u;
  /// Stops the request when cancelled (may be null).
  std::shared_ptr<CancellationToken> cancellation;
  /// Told how much of the body went out (may be empty).
  UploadProgress uploadProgress;
};

/// Why no complete reply arrived.
enum class TransportFailure {
  None,            ///< a whole reply arrived (whatever its status)
  InvalidRequest,  ///< the request could not be formed (bad URL, method or header)
  Refused,         ///< no connection: refused, unreachable, or the host not found
  TimedOut,        ///< connecting took longer than the connect limit
  Inactivity,      ///< connected, then nothing moved for the inactivity limit
  Deadline,        ///< the overall deadline passed
  TooLarge,        ///< the reply exceeded the size cap
  ConnectionLost,  ///< the connection ended before the whole reply arrived
  Cancelled,       ///< the caller cancelled the request
  Other,
};

/// The header lines of a reply in the order they came, kept as one block of text: a reply has
/// a handful of them and a caller reads one or two, so they are read only when asked for.
class HttpHeaders {
 public:
  /// Adds a header.
  void add(std::string_view name, std::string_view value);
  /// Adds a header line as received ("Name: value", line break included or not); a line with
  /// no name before its colon, or that continues the line before, is skipped.
  void addLine(std::string_view line);
  /// The value of the first header of that name (in any case), without surrounding blanks.
  std::optional<std::string> find(std::string_view name) const;
  /// Every header in order: the name in lower case, the value without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> list() const;
  /// True when there is no header.
  bool empty() const { return block_.empty(); }
  /// Drops every header.
  void clear() { block_.clear(); }
  /// Makes room for this many bytes of header lines at once.
  void reserve(std::size_t bytes) { block_.reserve(bytes); }

 private:
  std::string block_;  // one "Name: value" line per header, each ended by '\n'
};

/// What a request gave back: the status line, headers and body of the reply, or the reason
/// nothing (complete) came.
struct HttpReply {
  int status = 0;       ///< 0 when no reply arrived
  HttpHeaders headers;  ///< the final reply's headers
  /// The reply body (empty when none arrived).
  Bytes body;
  /// Why no complete reply arrived; None when one did.
  TransportFailure failure = TransportFailure::None;
  std::string failureText;  ///< the transport's own words for the failure

  /// True when a whole reply arrived, whatever its status.
  bool received() const { return failure == TransportFailure::None; }
  /// The first header of that name (in any case).
  std::optional<std::string> header(const std::string& name) const;
};

/// Synchronous HTTP: sends one request and waits for the whole reply. Implementations honour
/// the request's limits, never follow redirects and never re-send a request by themselves
/// unless mayReuseConnection allows a connection to be reused.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Sends the request and waits for the whole reply, or the reason none came.
  virtual HttpReply perform(const HttpRequest& request) = 0;
};

/// A directory of whole files, written atomically (the response cache lives in one).
class CacheDirectory {
 public:
  virtual ~CacheDirectory() = default;
  /// The names directly inside the directory, or nullopt when it cannot be listed.
  virtual std::optional<std::vector<std::string>> list() = 0;
  /// The whole file, or nullopt when it is missing or unreadable.
  virtual std::optional<Bytes> read(const std::string& name) = 0;
  /// Replaces the file atomically (readers see the old or the new bytes); true on success.
  virtual bool write(const std::string& name, const Bytes& bytes) = 0;
  /// Removes the file; true on success.
  virtual bool remove(const std::string& name) = 0;
  /// A text that changes whenever the file changes (nullopt: unknown or missing). The library
  /// then reuses what it read before while the stamp holds; the default says nothing, so every
  /// cache hit reads the file. A wrapper passes its inner directory's stamp on.
  virtual std::optional<std::string> stamp(const std::string& name) {
    (void)name;
    return std::nullopt;
  }
};

/// Persistent per-application key/value store; values are JSON.
class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  /// The value of `key`, absent when none is stored.
  virtual std::optional<nlohmann::json> get(const std::string& key) = 0;
  /// Stores `value` under `key` (kept on flush).
  virtual void set(const std::string& key, const nlohmann::json& value) = 0;
  /// Removes `key`.
  virtual void remove(const std::string& key) = 0;
  /// Writes the store to persistent storage now; true on success.
  virtual bool flush() = 0;
};

/// Store for secrets (tokens, passwords): put, read and remove a text item by name.
class SecureCredentialStore {
 public:
  virtual ~SecureCredentialStore() = default;
  /// Stores the item; true on success.
  virtual bool put(const std::string& name, const std::string& value) = 0;
  /// The item, absent when none is stored.
  virtual std::optional<std::string> read(const std::string& name) = 0;
  /// Removes the item; true on success.
  virtual bool remove(const std::string& name) = 0;
};

/// Runs work items on worker threads. The library submits the blocking operations of its
/// background forms here.
class WorkerPool {
 public:
  virtual ~WorkerPool() = default;
  /// Runs `work` on a worker thread, soon.
  virtual void submit(std::function<void()> work) = 0;
};

/// A unit of work posted to the application's main thread.
using Task = std::function<void()>;
/// Runs posted tasks on the application's main thread, one at a time, in posting order
/// (an application with its own event loop installs one that posts into that loop).
using MainExecutor = std::function<void(Task task)>;

/// How much a log line matters. A line is written when its level is at or above the level
/// in force (default Warning): Error and Warning lines are problems, Info lines say what the
/// library decided, Debug lines trace routine work (one line per request among them).
enum class LogLevel { Error, Warning, Info, Debug };

/// Receives each log line that passes the level in force (the default writes it to stderr).
using LogSink = std::function<void(const std::string& line)>;

// --- Installed services -------------------------------------------------------------------
/// Getters never return null: until something is installed they return the default.

std::shared_ptr<HttpTransport> transport();
/// Installs the HTTP transport.
void setTransport(std::shared_ptr<HttpTransport> transport);

///@{
/// The cache directory, and installing one.
std::shared_ptr<CacheDirectory> cacheDirectory();
void setCacheDirectory(std::shared_ptr<CacheDirectory> directory);
///@}

///@{
/// The preferences store, and installing one.
std::shared_ptr<PreferencesStore> preferences();
void setPreferences(std::shared_ptr<PreferencesStore> store);
///@}

///@{
/// The secure credential store, and installing one. The default keeps items in the desktop
/// keyring (Secret Service) when one answers on the session bus (on Windows, in the Credential
/// Manager), else in the file credentials/credentials.json of defaultConfigDirectoryPath(); one
/// Info line says which.
/// It never prompts: while the keyring is locked or gone the file serves, and the file's items
/// move into the keyring once it answers (the keyring's value wins when both hold one).
/// Threads: the keyring (libsecret) starts GLib's "gdbus" and "gmain" threads, which live until
/// the process ends, and clears exit-on-close on GLib's shared session bus connection, so a
/// bus that goes away does not end the process.
std::shared_ptr<SecureCredentialStore> credentials();
void setCredentials(std::shared_ptr<SecureCredentialStore> store);
///@}

///@{
/// The worker pool, and installing one.
std::shared_ptr<WorkerPool> workerPool();
void setWorkerPool(std::shared_ptr<WorkerPool> pool);
///@}

/// Hands a delivery to the installed main executor (default: PalvoraMainQueue).
void postToMain(Task task);
/// Installs the application's executor; an empty function restores PalvoraMainQueue.
void setMainExecutor(MainExecutor executor);

/// Writes one line to the installed sink when `level` passes the level in force.
void log(LogLevel level, const std::string& line);
/// Writes one line at Info.
void log(const std::string& line);
/// True when a line at `level` would be written (to skip building lines nobody reads).
bool logEnabled(LogLevel level);
///@{
/// Sets the level in force; PALVORA_LOG=error|warning|info|debug does the same when the
/// library is first used and when PalvoraClient::initWithApiKey runs.
void setLogLevel(LogLevel level);
LogLevel logLevel();
///@}
/// Installs a sink; an empty function restores the stderr default.
void setLogSink(LogSink sink);

/// MD5 (RFC 1321) of the bytes of `text`, as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& text);
/// A uniformly distributed random 32-bit value.
std::uint32_t random32();

///@{
/// The application name used for the default directories (default: the executable's name).
std::string applicationName();
void setApplicationName(const std::string& name);
///@}

// --- Default implementations --------------------------------------------------------------

/// libcurl transport: one reused connection handle per thread, DNS and TLS sessions shared,
/// TLS verification on, no redirects, each request's limits applied. The default on POSIX
/// systems; a Windows build has none.
std::shared_ptr<HttpTransport> makeCurlTransport();
/// WinHTTP transport, the same behaviour through the system's own HTTP service. The default on
/// Windows; only a Windows build has it.
std::shared_ptr<HttpTransport> makeWinHttpTransport();
/// A pool that starts a thread whenever work arrives and no worker is idle, up to
/// `maxThreads` (beyond that work waits in order); a worker idle for `idleTimeout` ends. The
/// default pool uses the defaults: every concurrent background operation gets its own thread
/// (a thread costs about its touched stack, tens of KiB); install a pool with a lower bound
/// to cap the threads.
///@{
inline constexpr std::size_t kDefaultMaxWorkerThreads = 4096;
std::shared_ptr<WorkerPool> makeElasticWorkerPool(
    std::size_t maxThreads = kDefaultMaxWorkerThreads,
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(5));
///@}
/// Cache directory at `path` (created on first write, mode 0700; files 0600; on Windows an
/// access list for this user and the system account only).
std::shared_ptr<CacheDirectory> makeFileCacheDirectory(const std::filesystem::path& path);
/// Preferences kept as one JSON file at `file`, replaced atomically on flush.
std::shared_ptr<PreferencesStore> makeFilePreferencesStore(const std::filesystem::path& file);
/// Credentials kept in one file at `file`, mode 0600 inside a 0700 directory (on Windows, an
/// access list for this user and the system account only).
std::shared_ptr<SecureCredentialStore> makeFileCredentialStore(const std::filesystem::path& file);

///@{
/// Default locations: $XDG_CACHE_HOME/\<app> (or ~/.cache/\<app>) for the cache, and
/// $XDG_CONFIG_HOME/\<app> (or ~/.config/\<app>) holding preferences.json and
/// credentials/credentials.json; on Windows %LOCALAPPDATA%\\\<app> and %APPDATA%\\\<app>.
std::filesystem::path defaultCacheDirectoryPath();
std::filesystem::path defaultConfigDirectoryPath();
///@}

/// Points the cache, preferences and credential stores at fresh files under `root`
/// (used by tests and by programs that keep their state in one place).
void useStorageUnder(const std::filesystem::path& root);

}  // namespace palvora::platform

PALVORA_API_END
