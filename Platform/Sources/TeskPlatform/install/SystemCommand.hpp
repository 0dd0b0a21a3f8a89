// Runs one fixed system program, within a time limit, and reports how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tesk::platform {

// How a bounded run ended.
struct SystemCommandResult {
  // The exit status, 128 + signal, 127 when it could not be started, or notEndedStatus.
  int status = 127;
  // Still running at the limit: killed and reaped (status 128 + SIGKILL), or not ended.
  bool timedOut = false;
  std::string output;  // its standard output (the first 64 KiB), when asked for
};

// The status of a program that could not be ended at the limit: it runs as another user by then
// (pkexec's program, once it is root), so this process may not kill it. It is left running and
// reaped whenever it ends (reapChildBy).
inline constexpr int notEndedStatus = -1;

// Runs argv[0] (an absolute path; no search) with argv, stdin from /dev/null and a minimal
// environment, and waits for it at most `limit`; a program still running then (or still holding
// its output open) is killed and reaped, or, when it may not be killed, reported as timed out
// with notEndedStatus at once. With `captureOutput` its standard output is collected and its
// standard error goes to /dev/null; otherwise both are this process's. Blocks the calling thread
// for at most `limit` and killGrace; the one way the installation and the application run a
// system program.
SystemCommandResult runBoundedCommand(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit, bool captureOutput = false);

// The limit of runSystemCommand: long enough for a member to answer the password prompt of a
// privileged step, and for systemd to run the jobs the installation starts.
inline constexpr std::chrono::milliseconds systemCommandLimit{std::chrono::minutes(5)};

// runBoundedCommand with systemCommandLimit and the caller's output: the exit status, or
// 128 + signal (a program killed at the limit: 128 + SIGKILL), or 127 when it could not be
// started, or notEndedStatus.
int runSystemCommand(const std::vector<std::string>& argv);

// What the installation runs: the real runner, or a recorder in tests.
using SystemCommand = std::function<int(const std::vector<std::string>& argv)>;

}  // namespace tesk::platform
