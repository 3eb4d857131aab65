// The tests' loopback sockets on Windows, through Winsock (started once, on first use).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "support/TestSocket.h"

namespace palvora::testing {

namespace {

SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// The static is initialised once even when threads race here, and its result is kept: after a
// failed start, loopback() keeps returning an invalid socket.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Winsock takes lengths as int, so a larger size is cut to INT_MAX. sendAll() loops over the rest;
// receive() just returns fewer bytes than the buffer holds.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

TestSocket::~TestSocket() { close(); }

TestSocket::TestSocket(TestSocket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNone;
}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

TestSocket TestSocket::loopback(bool listen, int* port) {
  if (!winsockStarted()) return TestSocket();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Tested while still a SOCKET, an unsigned type whose failure value is INVALID_SOCKET and not a
  // negative number.
  if (s == INVALID_SOCKET) return TestSocket();
  // From here held owns the socket, so the failure return below closes it.
  TestSocket held(static_cast<std::intptr_t>(s));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 is left in place for bind() to choose a free one, which getsockname() reports.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(s, 64) != 0) ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return TestSocket();
  }
  *port = ntohs(address.sin_port);
  return held;
}

TestSocket TestSocket::accept(int* peerPort) const {
  sockaddr_in address{};
  int length = sizeof address;
  SOCKET s = ::accept(native(handle_), reinterpret_cast<sockaddr*>(&address), &length);
  if (s == INVALID_SOCKET) return TestSocket();
  *peerPort = ntohs(address.sin_port);
  return TestSocket(static_cast<std::intptr_t>(s));
}

int TestSocket::waitReadable(int milliseconds) const {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(handle_), &readable);
  // timeval splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // A negative time passes a null limit, which waits without end, as poll() does with a negative
  // timeout. Winsock ignores the first argument.
  int n = ::select(0, &readable, nullptr, nullptr, milliseconds < 0 ? nullptr : &limit);
  return n == SOCKET_ERROR ? -1 : (n > 0 ? 1 : 0);
}

long TestSocket::receive(char* buffer, std::size_t size) const {
  int n = ::recv(native(handle_), buffer, chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool TestSocket::sendAll(const char* data, std::size_t size) const {
  while (size > 0) {
    int n = ::send(native(handle_), data, chunk(size), 0);
    // A failure part-way gives false, though earlier chunks may already have been sent.
    if (n == SOCKET_ERROR || n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void TestSocket::close() {
  if (valid()) ::closesocket(native(handle_));
  // With kNone stored, a second close(), or the destructor after it, does nothing.
  handle_ = kNone;
}

bool runningUnderWine() {
  // Wine's ntdll exports this function and that of Windows does not. ntdll is loaded in each
  // Windows process, so a module handle is enough and nothing has to be loaded.
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace palvora::testing
