// Runs one fixed system program, within a time limit, and reports how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tesk::platform {

// How a bounded run ended.
struct SystemCommandResult {
  int status = 127;       // the exit status, 128 + signal, or 127 when it could not be started
  bool timedOut = false;  // still running at the limit: killed (status 128 + SIGKILL)
  std::string output;     // its standard output (the first 64 KiB), when asked for
};

// Runs argv[0] (an absolute path; no search) with argv, stdin from /dev/null and a minimal
// environment, and waits for it at most `limit`; a program still running then (or still holding
// its output open) is killed and reaped. With `captureOutput` its standard output is collected
// and its standard error goes to /dev/null; otherwise both are this process's. Blocks the calling
// thread; the one way the installation and the application run a system program.
SystemCommandResult runBoundedCommand(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit, bool captureOutput = false);

// The limit of runSystemCommand: long enough for a member to answer the password prompt of a
// privileged step, and for systemd to run the jobs the installation starts.
inline constexpr std::chrono::milliseconds systemCommandLimit{std::chrono::minutes(5)};

// runBoundedCommand with systemCommandLimit and the caller's output: the exit status, or
// 128 + signal (a program killed at the limit: 128 + SIGKILL), or 127 when it could not be
// started.
int runSystemCommand(const std::vector<std::string>& argv);

// What the installation runs: the real runner, or a recorder in tests.
using SystemCommand = std::function<int(const std::vector<std::string>& argv)>;

}  // namespace tesk::platform
