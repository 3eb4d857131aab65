// The default HTTP transport on libcurl.
//
// Each thread keeps one easy handle, so sequential requests from a thread reuse its open
// connection. DNS answers and TLS sessions are shared between all handles through a share
// object (libcurl cannot share its connection cache across threads). TLS verification stays
// on, redirects are not followed, nothing is retried, and every request has a connect limit
// and an inactivity limit so that no call waits forever. The HTTP status is not examined,
// except by fetch(): an error page is not the resource that was asked for.
#include "platform/CurlTransport.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kDefaultInactivitySeconds = 60;

std::atomic<long> inactivitySeconds{kDefaultInactivitySeconds};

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
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // The handle with every option back at its default; its open connections stay.
  CURL* fresh() {
    if (!handle_) {
      handle_ = curl_easy_init();
    } else {
      curl_easy_reset(handle_);
    }
    return handle_;
  }

 private:
  CURL* handle_ = nullptr;
};

CURL* threadHandle() {
  thread_local ThreadHandle handle;
  return handle.fresh();
}

// Frees what a request attached to the handle once the request is over.
struct RequestResources {
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~RequestResources() {
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
  }
  // Appends a header line; false when memory ran out.
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (!grown) return false;
    headers = grown;
    return true;
  }
};

// One request in flight: the reply body collected so far and the time anything last moved.
struct Exchange {
  using Clock = std::chrono::steady_clock;
  Bytes body;
  Clock::time_point lastActivity = Clock::now();
  curl_off_t uploaded = 0;
  Clock::duration inactivityLimit = std::chrono::seconds(inactivitySeconds.load());
};

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  auto* exchange = static_cast<Exchange*>(out);
  const size_t length = size * count;
  try {
    exchange->body.insert(exchange->body.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    return 0;  // a short count makes libcurl end the transfer with an error
  }
  exchange->lastActivity = Exchange::Clock::now();
  return length;
}

size_t noteHeader(char*, size_t size, size_t count, void* out) {
  static_cast<Exchange*>(out)->lastActivity = Exchange::Clock::now();
  return size * count;
}

// Called while the request runs (about once a second when nothing moves): ends the request
// once neither a request byte has gone out nor a reply byte come in for the whole limit.
int watchInactivity(void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* exchange = static_cast<Exchange*>(out);
  const auto now = Exchange::Clock::now();
  if (ulnow != exchange->uploaded) {
    exchange->uploaded = ulnow;
    exchange->lastActivity = now;
  }
  return now - exchange->lastActivity > exchange->inactivityLimit ? 1 : 0;
}

// A method is an HTTP token: anything else could not form a request line.
bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
          ok = true;
          break;
        default:
          return false;
      }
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

bool commonOptions(CURL* curl, const std::string& url, Exchange* exchange) {
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
  // Set again after every reset: the reset puts the TLS session limit back to the handle's own.
  curl_easy_setopt(curl, CURLOPT_SHARE, global().share());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &noteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, exchange);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &watchInactivity);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  return true;
}

// Runs the request; the body only when the whole reply arrived (a reply shorter than its
// Content-Length, a reset or a time-out fail).
std::optional<Bytes> perform(CURL* curl, Exchange& exchange) {
  exchange.lastActivity = Exchange::Clock::now();
  if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
  return std::move(exchange.body);
}

class CurlTransport : public HttpTransport {
 public:
  std::optional<Bytes> send(const HttpRequest& request) override {
    if (!isToken(request.method)) return std::nullopt;
    if (request.contentType && !isHeaderValue(*request.contentType)) return std::nullopt;
    CURL* curl = threadHandle();
    if (!curl) return std::nullopt;
    Exchange exchange;
    if (!commonOptions(curl, request.url, &exchange)) return std::nullopt;
    RequestResources resources;
    if (request.contentType && !resources.add("Content-Type: " + *request.contentType)) {
      return std::nullopt;
    }
    // No "Expect: 100-continue" round trip before a body.
    if (!resources.add("Expect:")) return std::nullopt;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, resources.headers);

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
      if (!isPost) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // A HEAD reply has no body to wait for.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return perform(curl, exchange);
  }

  std::optional<Bytes> sendMultipart(const std::string& url, const MultipartFile& file) override {
    CURL* curl = threadHandle();
    if (!curl) return std::nullopt;
    Exchange exchange;
    if (!commonOptions(curl, url, &exchange)) return std::nullopt;
    RequestResources resources;
    resources.mime = curl_mime_init(curl);
    curl_mimepart* part = resources.mime ? curl_mime_addpart(resources.mime) : nullptr;
    if (!part) return std::nullopt;
    const char* data = reinterpret_cast<const char*>(file.content.data());
    if (curl_mime_name(part, file.fieldName.c_str()) != CURLE_OK ||
        curl_mime_filename(part, file.fileName.c_str()) != CURLE_OK ||
        curl_mime_type(part, file.contentType.c_str()) != CURLE_OK ||
        curl_mime_data(part, data, file.content.size()) != CURLE_OK) {
      return std::nullopt;
    }
    if (!resources.add("Expect:")) return std::nullopt;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, resources.headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, resources.mime);
    return perform(curl, exchange);
  }

  std::optional<Bytes> fetch(const std::string& url) override {
    CURL* curl = threadHandle();
    if (!curl) return std::nullopt;
    Exchange exchange;
    if (!commonOptions(curl, url, &exchange)) return std::nullopt;
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // A download is the resource itself: an error page is not a photo.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    return perform(curl, exchange);
  }
};

}  // namespace

void setCurlInactivityLimit(std::chrono::seconds limit) {
  inactivitySeconds.store(limit.count() < 1 ? 1L : static_cast<long>(limit.count()));
}

std::chrono::seconds curlInactivityLimit() {
  return std::chrono::seconds(inactivitySeconds.load());
}

std::shared_ptr<HttpTransport> makeCurlTransport() {
  global();
  return std::make_shared<CurlTransport>();
}

}  // namespace palvora::platform
