// The tests' system services on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/System.h"

namespace palvora::testing {

void setEnvironment(const char* name, const char* value) {
  // Only nullptr removes the variable here; an empty string stays set as an empty value.
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

std::filesystem::path makeTemporaryDirectory() {
  // mkdtemp overwrites the X's in place, so it needs this writable string, and `made` points into
  // it.
  std::string pattern = (std::filesystem::temp_directory_path() / "palvora-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("cannot create a temporary directory");
  return made;
}

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

std::string privacyProblem(const std::filesystem::path& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "it cannot be examined";
  // The mask keeps the setuid, setgid and sticky bits, and the match is exact: a file of mode 0400
  // is reported as "mode 0400" although it grants less than 0600.
  const unsigned mode = st.st_mode & 07777;
  const unsigned wanted = directory ? 0700 : 0600;
  if (mode == wanted) return "";
  char text[32];
  std::snprintf(text, sizeof text, "mode %04o", mode);
  return text;
}

bool deathTestChildSharesThisTest() { return true; }

int closedLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the zeroed address, so the kernel picks a free one and getsockname
  // reads it back. Nothing calls listen, so connections to it are refused.
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(s);
  return bound ? ntohs(address.sin_port) : 0;
}

namespace {

// The exit status of `pid`, waiting at most `limit`; nullopt when it is still running.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The status is polled before the deadline is looked at, so even a zero limit checks once. A
    // successful wait reaps the child, after which its id must not be used again.
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // For example, SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Owns the child's process id and the read end of its stdout pipe; stop() gives up both, so a
// later call, such as the destructor's, returns -1 at once.
class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out) : pid_(pid), stdout_(out) {}
  ~PosixChild() override { stop(std::chrono::seconds(20)); }

  std::string awaitLine(const std::string& marker, std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The whole text so far is searched each time, because a line may arrive in pieces: with
      // marker "port ", reads of "port 80" and "80\n" give "8080". Nothing is consumed, so asking
      // for the same marker again finds the same line.
      std::size_t at = seen_.find(marker);
      if (at != std::string::npos) {
        std::size_t end = seen_.find('\n', at);
        if (end != std::string::npos)
          return seen_.substr(at + marker.size(), end - at - marker.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw std::runtime_error("the program did not write \"" + marker + "\" in time");
      pollfd p{stdout_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      // After a timeout the loop searches once more, then throws at the deadline check.
      if (rc <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the program ended before \"" + marker + "\": " + seen_);
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int stop(std::chrono::milliseconds limit) override {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    std::optional<int> status = waitFor(pid_, limit);
    if (!status) {
      ::kill(pid_, SIGKILL);
      // The limit applies afresh after SIGKILL, so stop can take about twice `limit`.
      status = waitFor(pid_, limit);
    }
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    return status.value_or(-1);
  }

 private:
  pid_t pid_;
  int stdout_;
  std::string seen_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& args) {
  // execv wants mutable char pointers; `copies` must stay unchanged while argv points into its
  // strings.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec drops both pipe ends in the started program, while the copy dup2 puts on stdout
  // stays open. An execv failure appears as exit status 127.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::runtime_error("cannot fork");
  }
  if (pid == 0) {
    // The child ends with the test program, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  return std::make_unique<PosixChild>(pid, pipeFds[0]);
}

std::string ChildProcess::pathForChild(const std::filesystem::path& path) { return path.string(); }

}  // namespace palvora::testing
