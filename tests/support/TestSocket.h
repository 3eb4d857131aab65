// Loopback TCP sockets for the tests' own small servers, with one definition per platform
// (TestSocketPosix.cpp, TestSocketWindows.cpp): enough to listen, accept, wait for bytes with
// a limit, and send and receive them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace palvora::testing {

// One TCP socket, closed when its holder goes (move-only).
class TestSocket {
 public:
  TestSocket() = default;
  ~TestSocket();
  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // A socket bound to 127.0.0.1 on a free port (its number in *port); listening when `listen`
  // (else connections to it are refused). Invalid when that fails.
  static TestSocket loopback(bool listen, int* port);

  bool valid() const { return handle_ != kNone; }
  // The next connection of a listening socket (its peer's port in *peerPort); invalid on error.
  TestSocket accept(int* peerPort) const;
  // 1 when bytes (or the peer's close) can be read, 0 when `milliseconds` passed first, -1 on
  // an error.
  int waitReadable(int milliseconds) const;
  // Up to `size` bytes; 0 when the peer closed, below 0 on an error.
  long receive(char* buffer, std::size_t size) const;
  // Sends all of `data` (never raising SIGPIPE); false when the peer went away.
  bool sendAll(const char* data, std::size_t size) const;
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit TestSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

// True when this Windows program runs under Wine (whose WinHTTP differs from Windows' in a
// few places the socket tests state); false on POSIX systems.
bool runningUnderWine();

}  // namespace palvora::testing
