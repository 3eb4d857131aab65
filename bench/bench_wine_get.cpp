// The timed side of bench/bench_wine_get: gets of one content object through the library,
// against a running emulator. The same source builds on Linux (the libcurl transport) and for
// Windows (the WinHTTP transport, run under Wine), so the script can time both in one run.
//
//   bench_wine_get URL API_KEY create       creates an object and prints its path
//   bench_wine_get URL API_KEY get PATH     then, for each line "N" on stdin, gets the object
//                                           N times and prints the N times in microseconds on
//                                           one line ("error ..." when a get fails)
//   bench_wine_get URL API_KEY fetch        the same with the transport alone fetching
//                                           URL/health (no request path, no store): how much
//                                           of a get is the transport's
//   bench_wine_get URL API_KEY socket       the same exchange written by hand over the
//                                           system's own sockets (Winsock, or POSIX sockets),
//                                           one keep-alive connection: the floor under any
//                                           transport, so the script can tell what of the
//                                           transport's time is the sockets' (under Wine,
//                                           Wine's) and what is WinHTTP's. The library never
//                                           speaks HTTP this way; only this program does.
//   bench_wine_get URL API_KEY winhttp      (Windows) the same exchange as the plainest
//                                           synchronous WinHTTP loop: one session without a
//                                           proxy, one connection handle, no options, the
//                                           raw headers and the body read: WinHTTP's own floor
//                                           beside the library's use of it.
//   bench_wine_get URL API_KEY winhttp-async  (Windows) the same loop in WinHTTP's
//                                           asynchronous mode, each step waited for on a
//                                           condition variable as the library waits: what the
//                                           asynchronous mode itself costs.
//
// No Google Benchmark here: it is not cross-built for Windows; the script takes the medians.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// (winsock2.h before windows.h)
#include <windows.h>
#include <winhttp.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "palvora/palvora.h"

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
#endif

// One keep-alive HTTP/1.1 connection to the emulator's loopback port, written by hand: each
// exchange sends a GET of /health and reads the reply head and its Content-Length body.
class PlainHttp {
 public:
  explicit PlainHttp(const std::string& url) {
    // URL: http://127.0.0.1:PORT (the script's emulator)
    const std::size_t colon = url.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
#ifdef _WIN32
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == kNoSocket) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      closeSocket(socket_);
      socket_ = kNoSocket;
    }
    request_ = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~PlainHttp() {
    if (socket_ != kNoSocket) closeSocket(socket_);
  }
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  // One exchange; the reply's status (0 when the connection failed).
  int exchange() {
    if (socket_ == kNoSocket) return 0;
    if (::send(socket_, request_.data(), static_cast<int>(request_.size()), 0) !=
        static_cast<int>(request_.size())) {
      return 0;
    }
    std::string reply;
    std::size_t whole = std::string::npos;
    char buffer[16384];
    while (whole == std::string::npos || reply.size() < whole) {
      const int n = static_cast<int>(::recv(socket_, buffer, sizeof buffer, 0));
      if (n <= 0 || reply.size() > (1u << 20)) return 0;
      reply.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head = reply.find("\r\n\r\n");
      if (whole == std::string::npos && head != std::string::npos) {
        std::size_t length = 0;
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
          const std::size_t at = reply.find(name);
          if (at != std::string::npos && at < head) {
            length = std::strtoul(reply.c_str() + at + std::strlen(name), nullptr, 10);
          }
        }
        whole = head + 4 + length;
      }
    }
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
  }

 private:
  Socket socket_ = kNoSocket;
  std::string request_;
};

#ifdef _WIN32
// The plainest WinHTTP exchange with /health, on one session and one connection handle:
// synchronous, or asynchronous with each step waited for on a condition variable.
class PlainWinHttp {
 public:
  explicit PlainWinHttp(const std::string& url, bool async = false) : async_(async) {
    const std::size_t colon = url.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    session_ = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, async ? WINHTTP_FLAG_ASYNC : 0);
    if (session_ && async)
      ::WinHttpSetStatusCallback(session_, &PlainWinHttp::callback,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
    if (session_) {
      connection_ = ::WinHttpConnect(session_, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
    }
  }
  ~PlainWinHttp() {
    if (connection_) ::WinHttpCloseHandle(connection_);
    if (session_) ::WinHttpCloseHandle(session_);
  }
  PlainWinHttp(const PlainWinHttp&) = delete;
  PlainWinHttp& operator=(const PlainWinHttp&) = delete;

  // Records the end of the step in flight.
  static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
    auto* self = reinterpret_cast<PlainWinHttp*>(context);
    if (!self) return;
    DWORD value = 0;
    if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)
      value = *static_cast<DWORD*>(info);
    else if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE)
      value = length;
    else if (status != WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE &&
             status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE &&
             status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
      return;
    AcquireSRWLockExclusive(&self->lock_);
    self->done_ = true;
    self->value_ = value;
    self->ok_ = status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
    ReleaseSRWLockExclusive(&self->lock_);
    WakeAllConditionVariable(&self->changed_);
  }
  // Waits for the step `started` began (at once in the synchronous mode); false when it failed.
  bool wait(BOOL started, DWORD* value = nullptr) {
    if (!started) return false;
    if (!async_) return true;
    AcquireSRWLockExclusive(&lock_);
    while (!done_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    done_ = false;
    if (value) *value = value_;
    const bool ok = ok_;
    ReleaseSRWLockExclusive(&lock_);
    return ok;
  }
  int exchange() {
    if (async_) return exchangeAsync();
    if (!connection_) return 0;
    HINTERNET request = ::WinHttpOpenRequest(connection_, L"GET", L"/health", nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!request) return 0;
    int status = 0;
    wchar_t head[2048];
    DWORD size = sizeof head;
    if (::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                             0, 0) &&
        ::WinHttpReceiveResponse(request, nullptr) &&
        ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              head, &size, WINHTTP_NO_HEADER_INDEX) &&
        size > 9 * sizeof(wchar_t)) {
      status = static_cast<int>(std::wcstol(head + 9, nullptr, 10));
      char body[16384];
      DWORD available = 0;
      while (::WinHttpQueryDataAvailable(request, &available) && available > 0) {
        DWORD read = 0;
        if (!::WinHttpReadData(request, body, std::min<DWORD>(available, sizeof body), &read) ||
            read == 0) {
          break;
        }
      }
    }
    ::WinHttpCloseHandle(request);
    return status;
  }
  int exchangeAsync() {
    if (!connection_) return 0;
    HINTERNET request = ::WinHttpOpenRequest(connection_, L"GET", L"/health", nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!request) return 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
    ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    int status = 0;
    wchar_t head[2048];
    DWORD size = sizeof head;
    if (wait(::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, context)) &&
        wait(::WinHttpReceiveResponse(request, nullptr)) &&
        ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              head, &size, WINHTTP_NO_HEADER_INDEX)) {
      status = static_cast<int>(std::wcstol(head + 9, nullptr, 10));
      char body[16384];
      DWORD available = 0;
      while (wait(::WinHttpQueryDataAvailable(request, nullptr), &available) && available > 0) {
        DWORD read = 0;
        if (!wait(
                ::WinHttpReadData(request, body, std::min<DWORD>(available, sizeof body), nullptr),
                &read) ||
            read == 0)
          break;
      }
    }
    ::WinHttpCloseHandle(request);
    return status;
  }

 private:
  const bool async_;
  HINTERNET session_ = nullptr;
  HINTERNET connection_ = nullptr;
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool done_ = false;
  bool ok_ = false;
  DWORD value_ = 0;
};
#endif

int usage() {
  std::cerr << "usage: bench_wine_get URL API_KEY create\n"
               "       bench_wine_get URL API_KEY get PATH   (then \"N\" lines on stdin)\n"
               "       bench_wine_get URL API_KEY fetch      (then \"N\" lines on stdin)\n"
               "       bench_wine_get URL API_KEY socket     (then \"N\" lines on stdin)\n"
               "       bench_wine_get URL API_KEY winhttp    (Windows; then \"N\" lines)\n"
               "       bench_wine_get URL API_KEY winhttp-async  (Windows; then \"N\" lines)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[3];
  // The program's files (cache, preferences, credentials) stay in a directory of its own.
  std::error_code ec;
  palvora::platform::setApplicationName("palvora-bench-wine-get");
  palvora::platform::useStorageUnder(std::filesystem::temp_directory_path(ec) /
                                     "palvora-bench-wine-get");
  PalvoraClient::initWithApiKey(argv[2]);
  PalvoraClient::setServiceBaseUrl(argv[1]);

  std::optional<PalvoraError> error;
  if (mode == "create" && argc == 4) {
    auto note = PalvoraContent::initWithObjectName("BenchNote");
    note->add("title", "one object to get");
    note->add("count", 7);
    if (!note->create(&error) || !note->path()) {
      std::cerr << "create failed: " << (error ? error->detail() : "no path") << "\n";
      return 1;
    }
    std::cout << *note->path() << std::endl;
    return 0;
  }
  const bool fetch = mode == "fetch" && argc == 4;
  const bool socket = mode == "socket" && argc == 4;
#ifdef _WIN32
  const bool winhttp = (mode == "winhttp" || mode == "winhttp-async") && argc == 4;
  std::optional<PlainWinHttp> plainWinHttp;
  if (winhttp) plainWinHttp.emplace(argv[1], mode == "winhttp-async");
#else
  const bool winhttp = false;
#endif
  if (!fetch && !socket && !winhttp && (mode != "get" || argc != 5)) return usage();
  std::optional<PlainHttp> plain;
  if (socket) plain.emplace(argv[1]);
  const std::string path = fetch || socket || winhttp ? std::string() : argv[4];
  palvora::platform::HttpRequest health;
  health.method = "GET";
  health.url = std::string(argv[1]) + "/health";
  std::string line;
  while (std::getline(std::cin, line)) {
    const long count = std::strtol(line.c_str(), nullptr, 10);
    if (count <= 0) break;
    std::string times;
    for (long i = 0; i < count; ++i) {
      std::chrono::steady_clock::duration spent{};
      if (socket || winhttp) {
        const auto started = std::chrono::steady_clock::now();
#ifdef _WIN32
        const int status = socket ? plain->exchange() : plainWinHttp->exchange();
#else
        const int status = plain->exchange();
#endif
        spent = std::chrono::steady_clock::now() - started;
        if (status != 200) {
          times = std::string("error: the plain ") + (socket ? "socket" : "WinHTTP") +
                  " exchange with /health failed (status " + std::to_string(status) + ")";
          break;
        }
      } else if (fetch) {
        const auto started = std::chrono::steady_clock::now();
        const palvora::platform::HttpReply reply = palvora::platform::transport()->perform(health);
        spent = std::chrono::steady_clock::now() - started;
        if (!reply.received() || reply.status != 200) {
          times = "error fetching /health: " + reply.failureText;
          break;
        }
      } else {
        auto query = PalvoraService::initWithName("BenchNote");
        query->setPath(path);
        const auto started = std::chrono::steady_clock::now();
        std::shared_ptr<PalvoraContent> got = query->get(&error);
        spent = std::chrono::steady_clock::now() - started;
        if (!got || error) {
          times = "error " + (error ? error->detail() : std::string("no object"));
          break;
        }
      }
      if (!times.empty()) times += ' ';
      times += std::to_string(std::chrono::duration<double, std::micro>(spent).count());
    }
    std::cout << times << std::endl;
  }
  return 0;
}
