// The tests' system services on Windows. The tests run under Wine on the build machine, and the
// emulator they start is the build machine's own program: Wine starts a program of the host
// when CreateProcess is given one, but hands back no handle to it, no pipe to its output and
// no exit status. So a child is started through a small shell script of the host that keeps
// its output, its process id and its exit status in files of a run directory, which the test
// reads through Wine's drive of the host's root; it is stopped with the host's kill.
//
// A test program that dies before stopping its children leaves them running: every child's id
// is also added to $PALVORA_TEST_CHILDREN/pids (a host directory) when that is set, so that
// scripts/test-windows stops what a crashed test program left.
#include <windows.h>
#include <winsock2.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/System.h"

namespace palvora::testing {

void setEnvironment(const char* name, const char* value) {
  ::_putenv_s(name, value ? value : "");  // an empty value removes the variable
}

std::filesystem::path makeTemporaryDirectory() {
  std::random_device random;
  const std::filesystem::path root = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path made = root / ("palvora-test-" + std::to_string(random()));
    if (::CreateDirectoryW(made.c_str(), nullptr)) return made;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary directory");
}

unsigned long currentProcessId() { return ::GetCurrentProcessId(); }

namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring wide(text);
  ::LocalFree(text);
  return std::string(wide.begin(), wide.end());  // SIDs are ASCII
}

std::string userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  std::string sid;
  if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    sid = sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  ::CloseHandle(token);
  return sid;
}

}  // namespace

std::string privacyProblem(const std::filesystem::path& path, bool) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "its access list cannot be read";
  }
  // The entries in force are what count: an entry inherited from above would be one of them
  // (Wine keeps the entries but not the flag that marks a list protected).
  std::string problem;
  if (!acl) {
    problem = "it has no access list (everyone may use it)";
  } else {
    const std::string user = userSid();
    for (DWORD i = 0; i < acl->AceCount && problem.empty(); ++i) {
      void* ace = nullptr;
      if (!::GetAce(acl, i, &ace)) {
        problem = "an entry cannot be read";
        break;
      }
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      const std::string sid = sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
      if (sid != user && sid != "S-1-5-18") problem = "it grants access to " + sid;
    }
  }
  ::LocalFree(descriptor);
  return problem;
}

bool deathTestChildSharesThisTest() { return false; }

int closedLoopbackPort() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return 0;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::closesocket(s);
  return bound ? ntohs(address.sin_port) : 0;
}

namespace {

using UnixName = char*(CDECL*)(LPCWSTR);

UnixName unixNameFunction() {
  static const UnixName function = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return function;
}

std::string unixPath(const std::filesystem::path& path) {
  UnixName function = unixNameFunction();
  if (!function) throw std::runtime_error("programs of the host can be started only under Wine");
  char* name = function(std::filesystem::absolute(path).c_str());
  if (!name) throw std::runtime_error("no host path for " + path.u8string());
  std::string text = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::string> fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a program of the host; Wine gives nothing back but whether it started.
void startHostProgram(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command = L"\"" + std::filesystem::u8path(program).wstring() + L"\"";
  for (const std::string& arg : args)
    command += L" \"" + std::filesystem::u8path(arg).wstring() + L"\"";
  const std::wstring image = L"Z:" + std::filesystem::u8path(program).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
    throw std::runtime_error("cannot start " + program + " (error " +
                             std::to_string(::GetLastError()) + ")");
  }
  if (started.hProcess) ::CloseHandle(started.hProcess);
  if (started.hThread) ::CloseHandle(started.hThread);
}

class HostChild : public ChildProcess {
 public:
  explicit HostChild(std::filesystem::path run) : run_(std::move(run)) {}
  ~HostChild() override {
    stop(std::chrono::seconds(20));
    std::error_code ec;
    std::filesystem::remove_all(run_, ec);
  }

  std::string awaitLine(const std::string& marker, std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string seen = fileText(run_ / "stdout").value_or("");
      std::size_t at = seen.find(marker);
      if (at != std::string::npos) {
        std::size_t end = seen.find('\n', at);
        if (end != std::string::npos)
          return seen.substr(at + marker.size(), end - at - marker.size());
      }
      if (fileText(run_ / "status")) {
        throw std::runtime_error("the program ended before \"" + marker + "\": " + seen +
                                 fileText(run_ / "stderr").value_or(""));
      }
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("the program did not write \"" + marker + "\" in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int stop(std::chrono::milliseconds limit) override {
    if (stopped_) return -1;
    stopped_ = true;
    for (const char* signal : {"-TERM", "-KILL"}) {
      if (std::optional<int> status = waitForStatus(std::chrono::milliseconds(0))) return *status;
      std::optional<std::string> pid = fileText(run_ / "pid");
      // The script writes the id just after it starts the program.
      for (int i = 0; i < 200 && !(pid && !pid->empty() && pid->back() == '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = fileText(run_ / "pid");
      }
      if (!pid || pid->empty()) return -1;
      startHostProgram("/bin/kill", {signal, pid->substr(0, pid->find('\n'))});
      if (std::optional<int> status = waitForStatus(limit)) return *status;
    }
    return -1;
  }

 private:
  std::optional<int> waitForStatus(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::optional<std::string> status = fileText(run_ / "status");
      if (status && !status->empty() && status->back() == '\n') return std::atoi(status->c_str());
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::filesystem::path run_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  const std::filesystem::path run = makeTemporaryDirectory();
  const std::string hostRun = unixPath(run);
  // The script runs the program in the background, so that it can record its id at once and
  // its exit status at the end (the status file is written whole, then renamed into place).
  std::string command;
  for (const std::string& arg : argv) command += quoted(arg) + " ";
  std::string script = "cd " + quoted(hostRun) + " || exit 1\n" + command +
                       "</dev/null >stdout 2>stderr &\nchild=$!\necho $child >pid\n";
  if (const char* children = std::getenv("PALVORA_TEST_CHILDREN")) {
    if (*children) script += "echo $child >>" + quoted(std::string(children) + "/pids") + "\n";
  }
  script += "wait $child\necho $? >status.part\nmv status.part status\n";
  std::ofstream(run / "launch.sh", std::ios::binary) << script;
  auto child = std::make_unique<HostChild>(run);
  startHostProgram("/bin/sh", {hostRun + "/launch.sh"});
  return child;
}

std::string ChildProcess::pathForChild(const std::filesystem::path& path) { return unixPath(path); }

}  // namespace palvora::testing
