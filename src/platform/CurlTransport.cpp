// The default HTTP transport on libcurl.
//
// Each thread keeps one easy handle, so sequential reads from a thread reuse its open
// connection. DNS answers and TLS sessions are shared between all handles through a share
// object (libcurl cannot share its connection cache across threads). TLS verification stays
// on and redirects are not followed.
//
// libcurl sends a request a second time by itself when a reused connection turns out to be
// dead, and no option turns that off. A request that changes something therefore never
// reuses a connection: it goes on a fresh one, so it is sent exactly once.
//
// Every request runs under its limits: a connect limit, an inactivity limit (nothing moved
// either way), an overall deadline and a reply size cap; each failure says which.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform {

namespace {

class CurlGlobal {
 public:
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share() const { return share_; }

 private:
  // One mutex per kind of shared data. libcurl never takes the lock of one kind twice on a
  // thread, so plain mutexes serve; shared and exclusive access are both taken exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlGlobal*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlGlobal*>(self)->mutexes_[index(data)].unlock();
  }
  static int index(curl_lock_data data) {
    int i = static_cast<int>(data);
    return (i >= 0 && i < kLocks) ? i : 0;
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex mutexes_[kLocks];
  CURLSH* share_ = nullptr;
};

// Lives for the whole process: handles of threads that end during static destruction still
// point at the share, so it is never freed.
CurlGlobal& global() {
  static CurlGlobal* g = new CurlGlobal();
  return *g;
}

// The calling thread's easy handle. Its destructor runs when the thread ends and closes the
// thread's connections; the shared DNS and TLS session data stay with the share.
//
// The options every request shares are set once, and each request sets the ones it varies
// (URL, limits, method, connection reuse, headers). A request that sets anything else (a
// custom method, HEAD, a multipart body) puts the handle back to its defaults when it ends.
class ThreadHandle {
 public:
  // The varied options' values as last set (absent or -1: not set since the last reset).
  struct Varied {
    std::optional<std::string> url;
    long connectTimeout = -1;
    long deadline = -1;
    curl_off_t maxReplyBytes = -1;
    void* exchange = nullptr;
    long fresh = -1;
    curl_slist* headers = nullptr;
  };

  ThreadHandle() = default;
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // The handle with the shared options set; its open connections stay.
  CURL* get() {
    if (!handle_) handle_ = curl_easy_init();
    if (handle_ && !configured_) {
      configure();
      configured_ = true;
    }
    return handle_;
  }

  // The thread's multi handle, which runs its transfers and keeps its open connections; null
  // when it could not be made.
  CURLM* multi() {
    if (!multi_) multi_ = curl_multi_init();
    return multi_;
  }

  // Every option back at its default (set again on the next get).
  void reset() {
    if (handle_) curl_easy_reset(handle_);
    configured_ = false;
    varied_ = Varied();
  }

  // True when `value` differs from the one last set for `last`, which it then becomes: the
  // caller sets the options it stands for. Repeated requests mostly send the same values, and
  // each set is a call through libcurl's option switch.
  template <typename Value>
  bool changes(Value Varied::*last, Value value) {
    if (varied_.*last == value) return false;
    varied_.*last = value;
    return true;
  }
  // Sets a varied option that stands alone, when its value changes.
  template <typename Value>
  void setVaried(CURLoption option, Value Varied::*last, Value value) {
    if (changes(last, value)) curl_easy_setopt(handle_, option, value);
  }
  // The same for the URL; false when libcurl refused it.
  bool setUrl(const std::string& url) {
    if (varied_.url && *varied_.url == url) return true;
    varied_.url.reset();
    if (curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
    varied_.url = url;
    return true;
  }

  // The header list for a request with this Content-Type (none when absent), kept until the
  // next request with another one; null when memory ran out.
  curl_slist* headersFor(const std::optional<std::string>& contentType) {
    if (headers_ && contentType == headerType_) return headers_;
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    headerType_ = contentType;
    // No "Expect: 100-continue" round trip before a body, and no Accept header.
    std::vector<std::string> lines{"Expect:", "Accept:"};
    if (contentType) lines.insert(lines.begin(), "Content-Type: " + *contentType);
    for (const std::string& line : lines) {
      curl_slist* grown = curl_slist_append(headers_, line.c_str());
      if (!grown) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        return nullptr;
      }
      headers_ = grown;
    }
    return headers_;
  }

 private:
  void configure();

  CURL* handle_ = nullptr;
  CURLM* multi_ = nullptr;
  bool configured_ = false;
  Varied varied_;
  curl_slist* headers_ = nullptr;
  std::optional<std::string> headerType_;
};

ThreadHandle& threadHandle() {
  thread_local ThreadHandle handle;
  return handle;
}

// Ends a request on the thread's handle: a request that set options beyond the shared and
// varied ones puts the handle back to its defaults, then what it attached is freed.
struct RequestResources {
  ThreadHandle* handle = nullptr;
  curl_mime* mime = nullptr;
  bool resetAfter = false;
  ~RequestResources() {
    if (resetAfter) handle->reset();
    if (mime) curl_mime_free(mime);
  }
};

// The clock of the inactivity limit: the monotonic clock as the kernel last updated it (a few
// milliseconds coarse, against limits of a hundred milliseconds and more). It is read for every chunk, header line
// and progress call of every request, and reading it costs a fraction of the precise clock.
struct ActivityClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ActivityClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};

// One request in flight: the reply collected so far, the time anything last moved, and
// which of our own limits ended it (libcurl reports those only as an aborted transfer).
struct Exchange {
  using Clock = ActivityClock;
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpReply reply;
  std::size_t headerBytes = 0;
  Clock::time_point lastActivity = Clock::now();
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  bool tooLarge = false;
  bool inactive = false;
  bool cancelled = false;
  bool connected = false;
};

// The most body space reserved ahead on a reply's stated length.
constexpr std::size_t kMostReserved = std::size_t{16} << 20;

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  auto* exchange = static_cast<Exchange*>(out);
  const size_t length = size * count;
  Bytes& body = exchange->reply.body;
  const std::size_t cap = exchange->request->maxReplyBytes;
  if (length > cap - std::min(body.size(), cap)) {
    exchange->tooLarge = true;
    return 0;  // a short count makes libcurl end the transfer with an error
  }
  try {
    // A stated length sizes the body once instead of growing it by doubling (a large reply
    // would otherwise need up to twice its size while it arrives). Only a length within the
    // reply cap, and at most kMostReserved, is trusted this way: the bytes must still come.
    curl_off_t stated = -1;
    if (body.capacity() == 0 &&
        curl_easy_getinfo(exchange->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated) ==
            CURLE_OK &&
        stated > 0 && static_cast<std::uint64_t>(stated) <= cap) {
      body.reserve(std::min(static_cast<std::size_t>(stated), kMostReserved));
    }
    body.insert(body.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    exchange->tooLarge = true;
    return 0;
  }
  exchange->lastActivity = Exchange::Clock::now();
  return length;
}

// Room for this many bytes of header lines is made when the first one arrives.
constexpr std::size_t kUsualHeaderBytes = 512;

// Keeps the header lines of the final reply as they came (a new status line starts a new
// block).
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  auto* exchange = static_cast<Exchange*>(out);
  const size_t length = size * count;
  exchange->lastActivity = Exchange::Clock::now();
  exchange->headerBytes += length;
  if (exchange->headerBytes > exchange->request->maxReplyBytes) {
    exchange->tooLarge = true;
    return 0;
  }
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    exchange->reply.headers.clear();
    return length;
  }
  try {
    HttpHeaders& headers = exchange->reply.headers;
    // Room for a usual header block at once, instead of growing by doubling.
    if (headers.empty()) headers.reserve(kUsualHeaderBytes);
    headers.addLine(std::string_view(data, length));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

// Called while the request runs (about once a second when nothing moves, more often while
// bytes move): ends the request when it is cancelled or when neither a request byte has gone
// out nor a reply byte come in for the whole inactivity limit; reports upload progress.
int watchTransfer(void* out, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* exchange = static_cast<Exchange*>(out);
  const HttpRequest& request = *exchange->request;
  const auto now = Exchange::Clock::now();
  if (ulnow != exchange->uploaded || dlnow != exchange->downloaded) {
    if (ulnow != exchange->uploaded && request.uploadProgress && ultotal > 0) {
      request.uploadProgress(static_cast<std::uint64_t>(ulnow),
                             static_cast<std::uint64_t>(ultotal));
    }
    exchange->uploaded = ulnow;
    exchange->downloaded = dlnow;
    exchange->lastActivity = now;
  }
  if (request.cancellation && request.cancellation->cancelled()) {
    exchange->cancelled = true;
    return 1;
  }
  if (now - exchange->lastActivity > request.inactivityTimeout) {
    exchange->inactive = true;
    return 1;
  }
  return 0;
}

// A method is an HTTP token: anything else could not form a request line.
bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok && std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string::npos) {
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

long milliseconds(std::chrono::milliseconds value) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, value.count()));
}

HttpReply failed(TransportFailure failure, std::string text) {
  HttpReply reply;
  reply.failure = failure;
  reply.failureText = std::move(text);
  return reply;
}

TransportFailure failureOf(CURLcode code, const Exchange& exchange) {
  if (exchange.cancelled) return TransportFailure::Cancelled;
  if (exchange.tooLarge) return TransportFailure::TooLarge;
  if (exchange.inactive) return TransportFailure::Inactivity;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure::InvalidRequest;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      // Once connected, only the overall deadline ends a request this way; before, it is the
      // connect limit unless the deadline is the shorter one.
      return exchange.connected || exchange.request->deadline <= exchange.request->connectTimeout
                 ? TransportFailure::Deadline
                 : TransportFailure::TimedOut;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportFailure::TooLarge;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportFailure::ConnectionLost;
    default:
      return TransportFailure::Other;
  }
}

void ThreadHandle::configure() {
  CURL* curl = handle_;
  // Set again after every reset: the reset puts the TLS session limit back to the handle's.
  curl_easy_setopt(curl, CURLOPT_SHARE, global().share());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &watchTransfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

// The longest the transfer loop sleeps: the inactivity limit and a cancellation are seen within
// this much of their moment (curl_easy_perform wakes only about once a second while nothing
// moves, so a limit of 400 ms fired at 1 s).
constexpr long kWatchStepMs = 20;

// Runs the transfer on the thread's multi handle, waking at least every kWatchStepMs to check
// the inactivity limit and the cancellation; libcurl's own wait would be a second.
CURLcode performWatched(ThreadHandle& thread, CURL* curl, Exchange& exchange) {
  CURLM* multi = thread.multi();
  if (!multi || curl_multi_add_handle(multi, curl) != CURLM_OK) return curl_easy_perform(curl);
  const HttpRequest& request = *exchange.request;
  CURLcode result = CURLE_OK;
  bool done = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (request.cancellation && request.cancellation->cancelled()) {
      exchange.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto idle = Exchange::Clock::now() - exchange.lastActivity;
    if (idle > request.inactivityTimeout) {
      exchange.inactive = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(request.inactivityTimeout - idle)
            .count() +
        1;
    const long wait = static_cast<long>(std::clamp<long long>(remaining, 1, kWatchStepMs));
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return result;
}

class CurlTransport : public HttpTransport {
 public:
  HttpReply perform(const HttpRequest& request) override {
    if (!isToken(request.method)) return failed(TransportFailure::InvalidRequest, "bad method");
    if (request.contentType && !isHeaderValue(*request.contentType)) {
      return failed(TransportFailure::InvalidRequest, "bad Content-Type");
    }
    if (request.cancellation && request.cancellation->cancelled()) {
      return failed(TransportFailure::Cancelled, "cancelled before sending");
    }
    ThreadHandle& thread = threadHandle();
    CURL* curl = thread.get();
    if (!curl) return failed(TransportFailure::Other, "no connection handle");
    Exchange exchange;
    exchange.curl = curl;
    exchange.request = &request;
    RequestResources resources;
    resources.handle = &thread;
    using Varied = ThreadHandle::Varied;
    if (!thread.setUrl(request.url)) return failed(TransportFailure::InvalidRequest, "bad URL");
    thread.setVaried(CURLOPT_CONNECTTIMEOUT_MS, &Varied::connectTimeout,
                     milliseconds(request.connectTimeout));
    thread.setVaried(CURLOPT_TIMEOUT_MS, &Varied::deadline, milliseconds(request.deadline));
    thread.setVaried(CURLOPT_MAXFILESIZE_LARGE, &Varied::maxReplyBytes,
                     static_cast<curl_off_t>(request.maxReplyBytes));
    if (thread.changes(&Varied::exchange, static_cast<void*>(&exchange))) {
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    }
    // A write gets a connection of its own, closed afterwards: the cache keeps only
    // connections of reads.
    const long fresh = request.mayReuseConnection ? 0L : 1L;
    if (thread.changes(&Varied::fresh, fresh)) {
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh);
      curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, fresh);
    }

    curl_slist* headers = thread.headersFor(request.contentType);
    if (!headers) return failed(TransportFailure::Other, "out of memory");
    if (request.file) {
      resources.resetAfter = true;
      if (!attachFile(curl, *request.file, resources)) {
        return failed(TransportFailure::Other, "could not build the multipart body");
      }
    } else {
      resources.resetAfter = !setMethod(curl, request);
    }
    thread.setVaried(CURLOPT_HTTPHEADER, &Varied::headers, headers);

    exchange.lastActivity = Exchange::Clock::now();
    const CURLcode code = performWatched(thread, curl, exchange);
    if (code != CURLE_OK) {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
      exchange.connected = connectTime > 0;
      const TransportFailure failure = failureOf(code, exchange);
      return failed(failure, curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    exchange.reply.status = static_cast<int>(status);
    return std::move(exchange.reply);
  }

 private:
  // Sets the method and body; false when that took options a later request must not
  // inherit (a custom method, HEAD).
  static bool setMethod(CURL* curl, const HttpRequest& request) {
    const bool isPost = request.method == "POST";
    if (request.body || isPost) {
      // A POST always states its length, zero included.
      static const char kNothing = 0;
      const char* data = request.body && !request.body->empty()
                             ? reinterpret_cast<const char*>(request.body->data())
                             : &kNothing;
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
      if (isPost) return true;
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      return false;
    }
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      return true;
    }
    // A bodiless request leaves the POST state an earlier request may have set on the thread's
    // handle (its body pointer and length), or it would be sent again from freed memory.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") {
      // A HEAD reply has no body to wait for.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return false;
  }

  static bool attachFile(CURL* curl, const MultipartFile& file, RequestResources& resources) {
    resources.mime = curl_mime_init(curl);
    curl_mimepart* part = resources.mime ? curl_mime_addpart(resources.mime) : nullptr;
    if (!part) return false;
    const char* data = reinterpret_cast<const char*>(file.content.data());
    if (curl_mime_name(part, file.fieldName.c_str()) != CURLE_OK ||
        curl_mime_filename(part, file.fileName.c_str()) != CURLE_OK ||
        curl_mime_type(part, file.contentType.c_str()) != CURLE_OK ||
        curl_mime_data(part, data, file.content.size()) != CURLE_OK) {
      return false;
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, resources.mime);
    return true;
  }
};

}  // namespace

std::shared_ptr<HttpTransport> makeCurlTransport() {
  global();
  return std::make_shared<CurlTransport>();
}

}  // namespace palvora::platform
