// The few system services the tests use whose calls differ between platforms, with one
// definition per platform (SystemPosix.cpp, SystemWindows.cpp): the environment, temporary
// directories, how private a store's file is, and child processes (the emulator).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace palvora::testing {

// Sets (or, with nullptr, removes) an environment variable of this process (on Windows an
// empty value removes it too).
void setEnvironment(const char* name, const char* value);

// A new empty directory of this user's under the system's temporary directory.
std::filesystem::path makeTemporaryDirectory();

// This process's id.
unsigned long currentProcessId();

// Empty when `path` is as private as the file stores make their files (`directory`: their
// directories): mode 0600 (0700) on POSIX systems, an access list whose entries grant only
// this user and the system account on Windows; otherwise what is wrong with it.
std::string privacyProblem(const std::filesystem::path& path, bool directory);

// True when a death test's child is a fork of this process, sharing the test's files (POSIX
// systems); false when it is the test program run again (Windows).
bool deathTestChildSharesThisTest();

// A loopback port that was free a moment ago and has no listener now (0 when none was found).
int closedLoopbackPort();

// A program a test started; it is stopped when its holder goes.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] the program's path) with its stdout readable by awaitLine. Throws
  // std::runtime_error when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv);
  // A path of this process's as the child names it (under Wine: the host's path of the file,
  // since the child is a program of the host).
  static std::string pathForChild(const std::filesystem::path& path);

  virtual ~ChildProcess() = default;
  // Reads stdout until a whole line holding `marker`; the rest of that line after it. Throws
  // std::runtime_error when the line does not come within `limit` or the program ends first.
  virtual std::string awaitLine(const std::string& marker, std::chrono::milliseconds limit) = 0;
  // Asks it to end (SIGTERM), then ends it (SIGKILL) when it has not within `limit`; the exit
  // status (128+N for a signal), or -1 when already stopped or unknown.
  virtual int stop(std::chrono::milliseconds limit) = 0;
};

}  // namespace palvora::testing
