// The default HTTP transport on Windows, through WinHTTP.
//
// Reads share one process-wide session, so they reuse its pooled connections; a read whose
// reused connection turns out closed before any reply byte is sent once more, as libcurl
// does. A request that changes something runs in a session of its own with keep-alive off,
// closed when it ends: WinHTTP pools connections per session, so it goes on a fresh
// connection and nothing sends it a second time. (Wine keeps one pool for every session of a
// process, so there a write may take an idle pooled connection; Wine never sends a request
// again by itself, so it is still sent once.) TLS verification stays WinHTTP's (on);
// redirects, cookies, automatic sign-in and authentication are off, so every request is sent
// as composed and every reply handed back as it came.
//
// The session is asynchronous. The calling thread starts each step (send, write, receive,
// read) and waits for WinHTTP's completion of it under the request's limits: a connect limit,
// an inactivity limit (no byte moved either way), an overall deadline and cancellation, each
// checked on time while it waits. A limit that passes closes the request. The reply size cap
// is checked on the stated length before any body byte is read, and on every chunk after.
//
// The failures are classified as the libcurl transport classifies them, with the same words,
// so an error reads the same on every platform.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "platform/win/WinText.h"

namespace palvora::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The words of each failure, as libcurl words the same failure.
constexpr const char* kBadUrl = "URL using bad/illegal format or missing URL";
constexpr const char* kUnsupportedScheme = "Unsupported protocol";
constexpr const char* kNotResolved = "Couldn't resolve host name";
constexpr const char* kNotConnected = "Couldn't connect to server";
constexpr const char* kTimedOut = "Timeout was reached";
constexpr const char* kStopped = "Operation was aborted by an application callback";
constexpr const char* kOverCap = "Failed writing received data to disk/application";
constexpr const char* kStatedOverCap = "Maximum file size exceeded";
constexpr const char* kPartial = "Transferred a partial file";
constexpr const char* kNothing = "Server returned nothing (no headers, no data)";
constexpr const char* kWeirdReply = "Weird server reply";
constexpr const char* kSendFailed = "Failed sending data to the peer";
constexpr const char* kReceiveFailed = "Failure when receiving data from the peer";
constexpr const char* kCertificate = "SSL peer certificate or SSH remote key was not OK";
constexpr const char* kTlsFailed = "SSL connect error";
constexpr const char* kNoMemory = "Out of memory";

// A body goes out in writes of this size (the progress callback hears of each); a smaller one
// goes out with the request's headers in one call.
constexpr std::size_t kWriteChunk = 64 * 1024;
// The most body space reserved ahead on a reply's stated length.
constexpr std::size_t kMostReserved = std::size_t{16} << 20;
// How often a wait looks at the cancellation token (it has no way to wake a waiter).
constexpr milliseconds kCancellationPoll{20};

// The time `limit` after `from`. A limit is at least 1 ms, as libcurl takes it, and one past
// ten years is read as ten years, so that no sum leaves the clock's range.
Clock::time_point after(Clock::time_point from, milliseconds limit) {
  constexpr milliseconds kLongest = std::chrono::hours(24 * 365 * 10);
  return from + std::clamp(limit, milliseconds(1), kLongest);
}

HttpReply failed(TransportFailure failure, std::string text) {
  HttpReply reply;
  reply.failure = failure;
  reply.failureText = std::move(text);
  return reply;
}

// --- Checking and taking the request apart -------------------------------------------------

// A method is an HTTP token: anything else could not form a request line.
bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value holds no control characters (a line break would start a new header).
bool isHeaderValue(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Target {
  bool secure = false;
  std::string host;  // as WinHTTP takes it (an IPv6 literal without its brackets)
  INTERNET_PORT port = 0;
  std::string object;  // path and query as sent
};

// The scheme libcurl guesses for a URL without one, from its host name's first label.
std::string guessedScheme(std::string_view url) {
  for (const char* prefix : {"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3."}) {
    const std::size_t length = std::strlen(prefix);
    if (url.size() >= length && url.compare(0, length, prefix) == 0) {
      return std::string(prefix, length - 1);
    }
  }
  return "http";
}

// Takes an http or https URL apart as libcurl does: no blanks or control characters, a
// missing scheme guessed, the fragment dropped, a missing path sent as "/", bytes past ASCII
// percent-encoded. User information is refused rather than sent: the library never puts
// credentials in a URL.
std::optional<HttpReply> parseUrl(const std::string& url, Target& target) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return failed(TransportFailure::InvalidRequest, kBadUrl);
  }
  const std::size_t separator = url.find("://");
  // A "://" after the first slash, question mark or hash is no scheme's.
  const bool named = separator != std::string::npos && url.find_first_of("/?#") == separator + 1;
  if (named && separator == 0) return failed(TransportFailure::InvalidRequest, kBadUrl);
  std::string scheme = named ? url.substr(0, separator) : guessedScheme(url);
  for (char& c : scheme) c = lowerAscii(c);
  if (scheme == "https") {
    target.secure = true;
  } else if (scheme != "http") {
    return failed(TransportFailure::InvalidRequest, kUnsupportedScheme);
  }
  const std::size_t authorityStart = named ? separator + 3 : 0;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  std::string_view authority(url.data() + authorityStart, authorityEnd - authorityStart);
  if (authority.find('@') != std::string_view::npos) {
    return failed(TransportFailure::InvalidRequest, "credentials in the URL are not sent");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return failed(TransportFailure::InvalidRequest, kBadUrl);
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return failed(TransportFailure::InvalidRequest, kBadUrl);
      port = rest.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != host.npos) {
      return failed(TransportFailure::InvalidRequest, kBadUrl);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.find_first_of("[]:\\") != std::string_view::npos) {
      return failed(TransportFailure::InvalidRequest, kBadUrl);
    }
  }
  // libcurl tries to resolve an empty host name, and fails.
  if (host.empty()) return failed(TransportFailure::Refused, kNotResolved);
  unsigned long portNumber =
      target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return failed(TransportFailure::InvalidRequest, kBadUrl);
    }
    portNumber = std::stoul(std::string(port));
    if (portNumber == 0 || portNumber > 65535) {
      return failed(TransportFailure::InvalidRequest, kBadUrl);
    }
  }
  target.host.assign(host);
  target.port = static_cast<INTERNET_PORT>(portNumber);

  std::size_t objectEnd = url.find('#', authorityEnd);
  if (objectEnd == std::string::npos) objectEnd = url.size();
  target.object.clear();
  if (authorityEnd == objectEnd || url[authorityEnd] != '/') target.object = "/";
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = authorityEnd; i < objectEnd; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x80) {
      target.object += static_cast<char>(c);
    } else {
      target.object += '%';
      target.object += kHex[c >> 4];
      target.object += kHex[c & 0xf];
    }
  }
  return std::nullopt;
}

// A form field's name or file name inside its quotes: a quote and line breaks are
// percent-encoded, as browsers and libcurl do; every other byte stays.
std::string quotedFormValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// The multipart/form-data body holding the one file part, framed as libcurl frames it (the
// same header lines in the same order, a boundary of 24 dashes and 16 hexadecimal digits);
// sets the request's Content-Type. False when the part's type could not be a header value.
bool composeMultipart(const MultipartFile& file, std::string& contentType, Bytes& body) {
  const std::string& type =
      file.contentType.empty() ? "application/octet-stream" : file.contentType;
  if (!isHeaderValue(type)) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string boundary(24, '-');
  for (int word = 0; word < 2; ++word) {
    const std::uint32_t bits = random32();
    for (int shift = 28; shift >= 0; shift -= 4) boundary += kHex[(bits >> shift) & 0xf];
  }
  contentType = "multipart/form-data; boundary=" + boundary;
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                           quotedFormValue(file.fieldName) + "\"; filename=\"" +
                           quotedFormValue(file.fileName) + "\"\r\nContent-Type: " + type +
                           "\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  body.clear();
  body.reserve(head.size() + file.content.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), file.content.begin(), file.content.end());
  body.insert(body.end(), tail.begin(), tail.end());
  return true;
}

// --- Handles -------------------------------------------------------------------------------

// Closes a WinHTTP handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HINTERNET handle) {
    close();
    handle_ = handle;
  }
  void close() {
    if (handle_) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HINTERNET handle_ = nullptr;
};

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD length);

// A new asynchronous session with the options every request shares: no proxy beyond the
// system's configured one, no user agent header, redirects never followed.
HINTERNET openSession() {
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session) return nullptr;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
  if (WinHttpSetStatusCallback(session, &onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    WinHttpCloseHandle(session);
    return nullptr;
  }
  return session;
}

// The session reads share. It lives for the whole process: closing it while the process
// ends could wait on WinHTTP's own threads under the loader lock.
HINTERNET readSession() {
  static std::mutex mutex;
  static HINTERNET session = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!session) session = openSession();
  return session;
}

// --- One exchange --------------------------------------------------------------------------

// What WinHTTP reported of the step in flight.
struct Completion {
  DWORD status = 0;         // the WINHTTP_CALLBACK_STATUS_... that ended the step
  DWORD value = 0;          // bytes available, read or written
  DWORD error = 0;          // with REQUEST_ERROR: the error
  DWORD_PTR failedApi = 0;  // with REQUEST_ERROR: the call that failed
};

// One attempt in flight, shared by the calling thread and WinHTTP's callback: the calling
// thread holds one reference and the request handle another, given back when WinHTTP closes
// the handle. The buffers WinHTTP reads from and writes into live here, so a step still
// pending when a limit closes the request never touches memory the caller has freed.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<const Bytes> upload) : upload(std::move(upload)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // From WinHTTP's callback: records what moved, and the end of the step in flight.
  void notify(DWORD status, LPVOID info, DWORD length) {
    const DWORD count = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
    bool ends = false;
    bool moved = false;
    Completion completion;
    completion.status = status;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        moved = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        moved = count > 0;
        break;
      case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        moved = count > 0;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        ends = moved = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        ends = moved = true;
        completion.value = count;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        ends = moved = true;
        completion.value = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        ends = true;
        if (info) {
          const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
          completion.error = result->dwError;
          completion.failedApi = result->dwResult;
        }
        break;
      default:
        return;
    }
    AcquireSRWLockExclusive(&lock_);
    if (moved) lastActivity_ = Clock::now();
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        newConnection_ = true;
        break;
      case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        received_ += count;
        break;
      default:
        break;
    }
    // Connected once the request starts going out: on a new connection that is after the TCP
    // connect and, for https, the TLS handshake (both under the connect limit, as with
    // libcurl); on a reused one, at once.
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST ||
        status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT ||
        status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) {
      connected_ = true;
    }
    if (ends) {
      completion_ = completion;
      completed_ = true;
    }
    ReleaseSRWLockExclusive(&lock_);
    if (ends) WakeAllConditionVariable(&changed_);
  }

  // Why a wait ended.
  enum class Wait { Completed, Cancelled, Deadline, ConnectLimit, Inactive };

  // Waits for the step in flight to complete, or for a limit of the request to pass: the
  // deadline and the connect limit counted from `started`, the inactivity limit from the
  // last byte that moved.
  Wait await(const HttpRequest& request, Clock::time_point started, Completion& completion) {
    const Clock::time_point deadline = after(started, request.deadline);
    const Clock::time_point connectBy = after(started, request.connectTimeout);
    AcquireSRWLockExclusive(&lock_);
    Wait outcome = Wait::Completed;
    for (;;) {
      if (completed_) {
        completion = completion_;
        completed_ = false;
        break;
      }
      if (request.cancellation && request.cancellation->cancelled()) {
        outcome = Wait::Cancelled;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        outcome = Wait::Deadline;
        break;
      }
      if (!connected_ && now >= connectBy) {
        outcome = Wait::ConnectLimit;
        break;
      }
      const Clock::time_point idleBy = after(lastActivity_, request.inactivityTimeout);
      if (now >= idleBy) {
        outcome = Wait::Inactive;
        break;
      }
      Clock::time_point wakeAt = std::min(deadline, idleBy);
      if (!connected_) wakeAt = std::min(wakeAt, connectBy);
      if (request.cancellation) wakeAt = std::min(wakeAt, now + kCancellationPoll);
      // Rounded up, so that the wait never ends just before the limit it waits for.
      const auto wait = std::chrono::ceil<milliseconds>(wakeAt - now).count();
      SleepConditionVariableSRW(&changed_, &lock_,
                                static_cast<DWORD>(std::clamp<decltype(wait)>(wait, 1, 0x7fffffff)),
                                0);
    }
    ReleaseSRWLockExclusive(&lock_);
    return outcome;
  }

  // Counts inactivity from now.
  void touch() {
    AcquireSRWLockExclusive(&lock_);
    lastActivity_ = Clock::now();
    ReleaseSRWLockExclusive(&lock_);
  }

  // What the attempt saw of its connection.
  struct Seen {
    bool connected = false;      // a connection stood (new, or reused)
    bool newConnection = false;  // WinHTTP opened one for this attempt
    std::uint64_t received = 0;  // reply bytes that came
  };
  Seen seen() {
    AcquireSRWLockShared(&lock_);
    Seen seen{connected_, newConnection_, received_};
    ReleaseSRWLockShared(&lock_);
    return seen;
  }

  const std::shared_ptr<const Bytes> upload;  // the body as it goes out
  Bytes body;                                 // the reply body as it comes in

 private:
  ~Exchange() = default;

  std::atomic<int> references_{1};
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool completed_ = false;
  Completion completion_;
  bool connected_ = false;
  bool newConnection_ = false;
  std::uint64_t received_ = 0;
  Clock::time_point lastActivity_ = Clock::now();
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (!exchange) return;  // the session's and connections' own notifications
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    exchange->release();
    return;
  }
  exchange->notify(status, info, length);
}

// Holds the calling thread's reference to an exchange.
class ExchangeReference {
 public:
  explicit ExchangeReference(Exchange* exchange) : exchange_(exchange) {}
  ~ExchangeReference() { exchange_->release(); }
  ExchangeReference(const ExchangeReference&) = delete;
  ExchangeReference& operator=(const ExchangeReference&) = delete;
  Exchange* operator->() const { return exchange_; }
  Exchange& operator*() const { return *exchange_; }

 private:
  Exchange* exchange_;
};

// The failure for a WinHTTP error, as libcurl classifies the same failure.
HttpReply failureOf(DWORD error, DWORD_PTR failedApi, const Exchange::Seen& seen,
                    const HttpRequest& request) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return failed(TransportFailure::Refused, kNotConnected);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return failed(TransportFailure::Refused, kNotResolved);
    case ERROR_WINHTTP_INVALID_URL:
      return failed(TransportFailure::InvalidRequest, kBadUrl);
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return failed(TransportFailure::InvalidRequest, kUnsupportedScheme);
    case ERROR_WINHTTP_TIMEOUT:
      // Once connected, WinHTTP's own timeouts stand behind the inactivity limit; before, it
      // is the connect limit unless the deadline is the shorter one.
      if (seen.connected) return failed(TransportFailure::Inactivity, kTimedOut);
      return failed(request.deadline <= request.connectTimeout ? TransportFailure::Deadline
                                                               : TransportFailure::TimedOut,
                    kTimedOut);
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW:
      return failed(TransportFailure::TooLarge, kOverCap);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      if (seen.received == 0 && (failedApi == API_SEND_REQUEST || failedApi == API_WRITE_DATA)) {
        return failed(TransportFailure::ConnectionLost, kSendFailed);
      }
      if (seen.received == 0) return failed(TransportFailure::ConnectionLost, kNothing);
      return failed(TransportFailure::ConnectionLost,
                    error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ? kWeirdReply : kReceiveFailed);
    // WinHTTP's word for "the server's certificate did not verify" (the reasons come in a
    // notification Wine does not send).
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return failed(TransportFailure::Other, kCertificate);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return failed(TransportFailure::Other, kTlsFailed);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return failed(TransportFailure::Other, kNoMemory);
    default:
      return failed(TransportFailure::Other, "WinHTTP error " + std::to_string(error));
  }
}

// The header lines of the final reply block, as WinHTTP hands them over ("HTTP/1.1 200
// OK\r\nName: value\r\n...\r\n\r\n"); a status line starts the block again.
void collectHeaders(const std::string& raw, HttpHeaders& headers) {
  headers.clear();
  headers.reserve(raw.size());
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size() - 1;
    std::string_view line(raw.data() + at, end + 1 - at);
    at = end + 1;
    if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
      headers.clear();
      continue;
    }
    if (line == "\r\n" || line == "\n") continue;
    headers.addLine(line);
  }
}

// The stated Content-Length, when there is one and it reads as a number.
std::optional<std::uint64_t> statedLength(const HttpHeaders& headers) {
  std::optional<std::string> value = headers.find("content-length");
  if (!value || value->empty() || value->size() > 19 ||
      value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*value);
}

DWORD clampedMs(milliseconds value) {
  return static_cast<DWORD>(std::clamp<milliseconds::rep>(value.count(), 1, 0x7fffffff));
}

// A request checked and composed once, for every attempt.
struct Prepared {
  Target target;
  std::wstring method;
  std::wstring object;
  std::wstring headers;
  std::shared_ptr<const Bytes> upload;
};

// One attempt's result: the reply, and whether sending it again may still give one.
struct Attempt {
  HttpReply reply;
  bool mayRepeat = false;
};

class WinHttpTransport : public HttpTransport {
 public:
  HttpReply perform(const HttpRequest& request) override {
    const Clock::time_point started = Clock::now();
    Prepared prepared;
    if (std::optional<HttpReply> refused = prepare(request, prepared)) return *refused;
    // A read whose reused connection turned out closed before any reply byte came is sent
    // once more (as libcurl does); WinHTTP then opens a new connection if none else stands.
    Attempt attempt = send(request, prepared, started);
    if (attempt.mayRepeat) attempt = send(request, prepared, started);
    return std::move(attempt.reply);
  }

 private:
  // Checks the request and composes what every attempt sends; the failure when it cannot
  // be formed.
  static std::optional<HttpReply> prepare(const HttpRequest& request, Prepared& prepared) {
    if (!isToken(request.method)) return failed(TransportFailure::InvalidRequest, "bad method");
    if (request.contentType && !isHeaderValue(*request.contentType)) {
      return failed(TransportFailure::InvalidRequest, "bad Content-Type");
    }
    if (request.cancellation && request.cancellation->cancelled()) {
      return failed(TransportFailure::Cancelled, "cancelled before sending");
    }
    if (std::optional<HttpReply> refused = parseUrl(request.url, prepared.target)) {
      return refused;
    }
    try {
      std::string headers;
      auto upload = std::make_shared<Bytes>();
      if (request.file) {
        std::string formType;
        if (!composeMultipart(*request.file, formType, *upload)) {
          return failed(TransportFailure::InvalidRequest, "bad Content-Type");
        }
        headers = "Content-Type: " + formType + "\r\n";
        headers += "Content-Length: " + std::to_string(upload->size()) + "\r\n";
      } else if (request.body || request.method == "POST") {
        // A POST always states its length, zero included; a body without a type is sent as
        // a form, as libcurl sends it.
        if (request.body) *upload = *request.body;
        headers =
            "Content-Type: " + request.contentType.value_or("application/x-www-form-urlencoded") +
            "\r\n";
        headers += "Content-Length: " + std::to_string(upload->size()) + "\r\n";
      } else if (request.contentType) {
        headers = "Content-Type: " + *request.contentType + "\r\n";
      }
      if (upload->size() > std::numeric_limits<DWORD>::max()) {
        return failed(TransportFailure::InvalidRequest, "body too large to send");
      }
      prepared.method = detail::wideText(request.method);
      prepared.object = detail::wideText(prepared.target.object);
      prepared.headers = detail::wideText(headers);
      prepared.upload = std::move(upload);
    } catch (const std::bad_alloc&) {
      return failed(TransportFailure::Other, kNoMemory);
    }
    return std::nullopt;
  }

  // One attempt: opens the request, sends it with its body and reads the whole reply.
  static Attempt send(const HttpRequest& request, const Prepared& prepared,
                      Clock::time_point started) {
    Attempt attempt;
    auto* created = new (std::nothrow) Exchange(prepared.upload);
    if (!created) {
      attempt.reply = failed(TransportFailure::Other, kNoMemory);
      return attempt;
    }
    ExchangeReference exchange(created);
    // A write gets a session, and so a connection, of its own.
    Handle ownSession;
    HINTERNET session = nullptr;
    if (request.mayReuseConnection) {
      session = readSession();
    } else {
      ownSession.reset(openSession());
      session = ownSession.get();
    }
    if (!session) {
      attempt.reply = failed(TransportFailure::Other, "no connection handle");
      return attempt;
    }
    const Target& target = prepared.target;
    Handle connection(
        WinHttpConnect(session, detail::wideText(target.host).c_str(), target.port, 0));
    if (!connection) {
      attempt.reply = failed(TransportFailure::Other, "no connection handle");
      return attempt;
    }
    const DWORD openFlags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                            (target.secure ? WINHTTP_FLAG_SECURE : 0);
    Handle handle(WinHttpOpenRequest(connection.get(), prepared.method.c_str(),
                                     prepared.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags));
    if (!handle) {
      attempt.reply = failed(TransportFailure::Other, "no request handle");
      return attempt;
    }
    // From here the handle holds a reference, given back when WinHTTP closes it.
    exchange->retain();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&*exchange);
    if (!WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      exchange->release();
      attempt.reply = failed(TransportFailure::Other, "no request handle");
      return attempt;
    }
    configure(handle.get(), request);
    attempt.reply = exchangeOn(handle.get(), *exchange, request, prepared, started);
    if (!attempt.reply.received() && request.mayReuseConnection) {
      const Exchange::Seen seen = exchange->seen();
      attempt.mayRepeat = attempt.reply.failure == TransportFailure::ConnectionLost &&
                          !seen.newConnection && seen.received == 0;
    }
    return attempt;
  }

  // The request's own options: its limits, and nothing WinHTTP would do on its own.
  static void configure(HINTERNET handle, const HttpRequest& request) {
    // A write's connection serves it alone and is closed after it.
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                     WINHTTP_DISABLE_AUTHENTICATION |
                     (request.mayReuseConnection ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
    WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    DWORD noSignIn = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &noSignIn, sizeof(noSignIn));
    // WinHTTP's own send and receive timeouts only stand behind the inactivity limit, which
    // the waits apply on time.
    const DWORD connect = clampedMs(request.connectTimeout);
    const DWORD idle =
        std::min<DWORD>(clampedMs(request.inactivityTimeout), 0x7fffffff - 1000) + 1000;
    WinHttpSetTimeouts(handle, connect, connect, idle, idle);
  }

  // Waits for the step in flight; the failure when it failed or a limit ended the request.
  static std::optional<HttpReply> step(Exchange& exchange, const HttpRequest& request,
                                       Clock::time_point started, Completion& done) {
    switch (exchange.await(request, started, done)) {
      case Exchange::Wait::Completed:
        break;
      case Exchange::Wait::Cancelled:
        return failed(TransportFailure::Cancelled, kStopped);
      case Exchange::Wait::Deadline:
        return failed(TransportFailure::Deadline, kTimedOut);
      case Exchange::Wait::ConnectLimit:
        return failed(TransportFailure::TimedOut, kTimedOut);
      case Exchange::Wait::Inactive:
        return failed(TransportFailure::Inactivity, kStopped);
    }
    if (done.status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return std::nullopt;
    return failureOf(done.error, done.failedApi, exchange.seen(), request);
  }

  // The failure of a call WinHTTP refused at once.
  static HttpReply refusedCall(DWORD_PTR api, Exchange& exchange, const HttpRequest& request) {
    return failureOf(GetLastError(), api, exchange.seen(), request);
  }

  // Sends the request on its open handle and reads the whole reply.
  static HttpReply exchangeOn(HINTERNET handle, Exchange& exchange, const HttpRequest& request,
                              const Prepared& prepared, Clock::time_point started) {
    exchange.touch();
    const Bytes& upload = *prepared.upload;
    const std::size_t total = upload.size();
    // A small body goes out with the headers; a larger one in writes after them.
    const bool bodyWithHeaders = total <= kWriteChunk;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&exchange);
    if (!WinHttpSendRequest(
            handle,
            prepared.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : prepared.headers.c_str(),
            static_cast<DWORD>(-1L),
            bodyWithHeaders && total > 0 ? const_cast<std::uint8_t*>(upload.data()) : nullptr,
            bodyWithHeaders ? static_cast<DWORD>(total) : 0, static_cast<DWORD>(total), context)) {
      return refusedCall(API_SEND_REQUEST, exchange, request);
    }
    Completion done;
    if (std::optional<HttpReply> stopped = step(exchange, request, started, done)) {
      return *stopped;
    }
    std::size_t sent = bodyWithHeaders ? total : 0;
    if (sent > 0 && request.uploadProgress) request.uploadProgress(sent, total);
    while (sent < total) {
      const DWORD chunk = static_cast<DWORD>(std::min(kWriteChunk, total - sent));
      if (!WinHttpWriteData(handle, upload.data() + sent, chunk, nullptr)) {
        return refusedCall(API_WRITE_DATA, exchange, request);
      }
      if (std::optional<HttpReply> stopped = step(exchange, request, started, done)) {
        return *stopped;
      }
      if (done.value == 0) return failed(TransportFailure::ConnectionLost, kSendFailed);
      sent += std::min<std::size_t>(done.value, total - sent);
      if (request.uploadProgress) request.uploadProgress(sent, total);
    }

    if (!WinHttpReceiveResponse(handle, nullptr)) {
      return refusedCall(API_RECEIVE_RESPONSE, exchange, request);
    }
    if (std::optional<HttpReply> stopped = step(exchange, request, started, done)) {
      return *stopped;
    }
    HttpReply reply;
    Bytes& body = exchange.body;
    try {
      if (std::optional<HttpReply> refused = readHead(handle, request, reply)) return *refused;
      // A reply whose stated length passes the cap is refused before its body is read.
      const std::optional<std::uint64_t> stated = statedLength(reply.headers);
      const bool noBody = request.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                          (reply.status >= 100 && reply.status < 200);
      if (!noBody && stated && *stated > request.maxReplyBytes) {
        return failed(TransportFailure::TooLarge, kStatedOverCap);
      }
      if (!noBody && stated && *stated > 0) {
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*stated, kMostReserved)));
      }
      for (;;) {
        // The whole stated length has come: nothing more to wait for.
        if (!noBody && stated && body.size() == *stated) break;
        // Asks what has come first: a read of more than that may hold the calling thread
        // until it comes (Wine reads on the caller's thread), past every limit.
        if (!WinHttpQueryDataAvailable(handle, nullptr)) {
          return refusedCall(API_QUERY_DATA_AVAILABLE, exchange, request);
        }
        if (std::optional<HttpReply> stopped = step(exchange, request, started, done)) {
          return *stopped;
        }
        const std::size_t available = done.value;
        if (available == 0) break;
        if (available > request.maxReplyBytes - std::min(body.size(), request.maxReplyBytes)) {
          return failed(TransportFailure::TooLarge, kOverCap);
        }
        const std::size_t had = body.size();
        body.resize(had + available);
        if (!WinHttpReadData(handle, body.data() + had, static_cast<DWORD>(available), nullptr)) {
          return refusedCall(API_READ_DATA, exchange, request);
        }
        if (std::optional<HttpReply> stopped = step(exchange, request, started, done)) {
          return *stopped;
        }
        body.resize(had + std::min<std::size_t>(done.value, available));
        if (done.value == 0) break;
      }
      // A connection that ended before the stated length is a partial reply.
      if (!noBody && stated && body.size() < *stated) {
        return failed(TransportFailure::ConnectionLost, kPartial);
      }
    } catch (const std::bad_alloc&) {
      return failed(TransportFailure::TooLarge, kOverCap);
    }
    reply.body = std::move(body);
    return reply;
  }

  // The status and the final block's headers; the failure when they cannot be read or pass
  // the cap.
  static std::optional<HttpReply> readHead(HINTERNET handle, const HttpRequest& request,
                                           HttpReply& reply) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failed(TransportFailure::ConnectionLost, kWeirdReply);
    }
    reply.status = static_cast<int>(status);
    size = 0;
    if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
      return std::nullopt;
    }
    // The block counts against the reply cap, as its bytes did on the wire.
    const std::size_t characters = size / sizeof(wchar_t);
    if (characters > request.maxReplyBytes) return failed(TransportFailure::TooLarge, kOverCap);
    std::wstring raw(characters + 1, L'\0');
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return failed(TransportFailure::ConnectionLost, kWeirdReply);
    }
    collectHeaders(detail::utf8Text(std::wstring_view(raw.data(), size / sizeof(wchar_t))),
                   reply.headers);
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<HttpTransport> makeWinHttpTransport() {
  return std::make_shared<WinHttpTransport>();
}

}  // namespace palvora::platform
