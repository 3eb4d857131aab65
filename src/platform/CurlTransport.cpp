// The default HTTP transport on libcurl.
//
// Each thread keeps one easy handle, so sequential requests from a thread reuse its open
// connection. DNS answers and TLS sessions are shared between all handles through a share
// object (libcurl cannot share its connection cache across threads). TLS verification stays
// on, redirects are not followed, nothing is retried, and every request has a connect limit
// and an inactivity limit so that no call waits forever. The HTTP status is not examined.
#include <curl/curl.h>

#include <mutex>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kInactivitySeconds = 60;

class CurlGlobal {
 public:
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share() const { return share_; }

 private:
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

// Lives for the whole process: handles of threads that outlive static destruction still
// point at the share.
CurlGlobal& global() {
  static CurlGlobal* g = new CurlGlobal();
  return *g;
}

// The calling thread's easy handle, cleaned up when the thread ends.
class ThreadHandle {
 public:
  ThreadHandle() : handle_(curl_easy_init()) {}
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // The handle, reset to defaults but keeping its connections and caches.
  CURL* fresh() {
    if (!handle_) handle_ = curl_easy_init();
    if (handle_) curl_easy_reset(handle_);
    return handle_;
  }

 private:
  CURL* handle_;
};

CURL* threadHandle() {
  thread_local ThreadHandle handle;
  return handle.fresh();
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* bytes = static_cast<Bytes*>(out);
  bytes->insert(bytes->end(), data, data + size * count);
  return size * count;
}

void commonOptions(CURL* curl, const std::string& url, Bytes* body) {
  curl_easy_setopt(curl, CURLOPT_SHARE, global().share());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Inactivity: fewer than one byte a second for the whole window ends the request.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kInactivitySeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
}

std::optional<Bytes> perform(CURL* curl, Bytes& body) {
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return std::nullopt;
  return std::move(body);
}

class CurlTransport : public HttpTransport {
 public:
  std::optional<Bytes> send(const HttpRequest& request) override {
    CURL* curl = threadHandle();
    if (!curl) return std::nullopt;
    Bytes body;
    commonOptions(curl, request.url, &body);
    curl_slist* headers = nullptr;
    if (request.contentType) {
      headers = curl_slist_append(headers, ("Content-Type: " + *request.contentType).c_str());
    }
    // No "Expect: 100-continue" round trip for bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body || request.method == "POST") {
      static const std::uint8_t kNothing = 0;
      const std::uint8_t* data = request.body && !request.body->empty() ? request.body->data()
                                                                          : &kNothing;
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    }
    std::optional<Bytes> result = perform(curl, body);
    curl_slist_free_all(headers);
    return result;
  }

  std::optional<Bytes> sendMultipart(const std::string& url, const MultipartFile& file) override {
    CURL* curl = threadHandle();
    if (!curl) return std::nullopt;
    Bytes body;
    commonOptions(curl, url, &body);
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, file.fieldName.c_str());
    curl_mime_filename(part, file.fileName.c_str());
    curl_mime_type(part, file.contentType.c_str());
    curl_mime_data(part, reinterpret_cast<const char*>(file.content.data()), file.content.size());
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    std::optional<Bytes> result = perform(curl, body);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    return result;
  }

  std::optional<Bytes> fetch(const std::string& url) override {
    CURL* curl = threadHandle();
    if (!curl) return std::nullopt;
    Bytes body;
    commonOptions(curl, url, &body);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // A download is the resource itself: an error page is not a photo.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    return perform(curl, body);
  }
};

}  // namespace

std::shared_ptr<HttpTransport> makeCurlTransport() {
  global();
  return std::make_shared<CurlTransport>();
}

}  // namespace palvora::platform
