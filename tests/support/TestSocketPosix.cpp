// The tests' loopback sockets on POSIX systems.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/TestSocket.h"

namespace palvora::testing {

TestSocket::~TestSocket() { close(); }

// Ownership moves with the handle: the source keeps kNone, so its destructor closes nothing and
// the descriptor is closed once.
TestSocket::TestSocket(TestSocket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNone;
}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  // On self-assignment close() would drop the very handle that is about to be copied.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

TestSocket TestSocket::loopback(bool listen, int* port) {
  TestSocket s(::socket(AF_INET, SOCK_STREAM, 0));
  // No early return from here on writes *port, and the destructor of s closes a descriptor that
  // was opened.
  if (!s.valid()) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so bind() picks a free port; getsockname() then reads back which one.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int fd = static_cast<int>(s.handle_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return TestSocket();
  }
  *port = ntohs(address.sin_port);
  return s;
}

TestSocket TestSocket::accept(int* peerPort) const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd;
  do {
    fd = ::accept(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &length);
  } while (fd < 0 && errno == EINTR);
  // *peerPort is written only for an accepted connection; after a failure it keeps the caller's
  // value.
  if (fd >= 0) *peerPort = ntohs(address.sin_port);
  return TestSocket(fd);
}

int TestSocket::waitReadable(int milliseconds) const {
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  int n;
  do {
    n = ::poll(&entry, 1, milliseconds);
  } while (n < 0 && errno == EINTR);
  // 1 means readable, 0 that the time ran out, -1 an error. A hang-up also gives 1, and the next
  // receive() tells it apart.
  return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

long TestSocket::receive(char* buffer, std::size_t size) const {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(handle_), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool TestSocket::sendAll(const char* data, std::size_t size) const {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; SIGPIPE would end the whole
    // test program.
    ssize_t n = ::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may take part of the data: if 4 of 10 bytes go, the next round starts at byte 4 with
    // 6 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void TestSocket::close() {
  if (valid()) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

bool runningUnderWine() { return false; }

}  // namespace palvora::testing
