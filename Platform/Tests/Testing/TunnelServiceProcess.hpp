// Runs the tunnel service executable for tests and benchmarks: its command line, the child
// process, the wait until it answers and for a tunnel's status, and a test server's admission.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::testing {

// What "serve" is given: the namespace it runs in and its socket, state and sysfs folders.
struct TunnelServiceArguments {
  std::string netns;
  std::string binary;
  std::string socket;
  std::string state;
  std::string group;
  std::string sysfs;
  std::optional<std::string> resolvConf;  // the resolver file it edits, or the system's
};

// The whole of `path` (a log, a state file); empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

// Runs `command` through /bin/sh; its wait status.
int shell(const std::string& command);

// `ip netns exec NETNS BINARY serve ...` for `arguments`.
std::vector<std::string> tunnelServiceCommand(const TunnelServiceArguments& arguments);

// Starts `command` (argv[0] looked up on PATH) as a child; its stdout and stderr are appended to
// `log` when one is named, else inherited.
pid_t spawnProcess(std::vector<std::string> command, const std::string& log = {});

// Sends `signal` to `pid` and reaps it: its exit code, or 128 + the signal that ended it.
int stopProcess(pid_t pid, int signal);

// The exit status of child `pid` (or 128 + its signal) once it has ended, waited for on its
// pidfd; none when it still runs after `limit`, and it is then killed and reaped.
std::optional<int> exitStatusWithin(pid_t pid, std::chrono::milliseconds limit);

// Waits until `path` exists, on the kernel's word (inotify on its folder, and the child's pidfd)
// rather than by looking again and again; false when `pid`, a child of this process, ended first
// or `within` passed. Does not reap the child.
bool waitForPathWhileRunning(pid_t pid, const std::filesystem::path& path,
                             std::chrono::milliseconds within);

// The same for `text` in `file` (a child's log, which must exist) at or after byte `from`.
bool waitForTextWhileRunning(pid_t pid, const std::filesystem::path& file, std::size_t from,
                             const std::string& text, std::chrono::milliseconds within);

// A connection to the service on `socket`, retried every `pause` until `within` has passed;
// none if the service never answered. The bound is a patience, not a target: a sanitized
// service on a machine whose cores are all busy can take many seconds to listen.
std::shared_ptr<platform::TunnelServiceConnection> connectWhenUp(
    asio::io_context& io, const std::string& socket,
    std::chrono::milliseconds within = std::chrono::seconds(30),
    std::chrono::milliseconds pause = std::chrono::milliseconds(25));

// Follows the service's status events for tunnel `id` until it is `wanted` (or one of them) or
// `limit` seconds have passed; the last status seen. Asks once first, so a status reached before
// the call counts.
Async<std::int64_t> waitForTunnelStatus(platform::TunnelServiceConnection& connection,
                                        const std::string& id, std::int64_t wanted, double limit);
Async<std::int64_t> waitForTunnelStatus(platform::TunnelServiceConnection& connection,
                                        const std::string& id, std::vector<std::int64_t> wanted,
                                        double limit);

// The test OpenVPN server's material as a "tcp-connect" admission reply ("fixture", port 1194,
// valid for 60 s).
struct FixtureAdmission {
  std::string host;
  std::string tlsServerName;
  std::filesystem::path caFile;
  std::filesystem::path tlsCryptV2File;
  std::string ticket;
  std::string sessionName;
};
std::string fixtureAdmissionReply(const FixtureAdmission& admission);

}  // namespace tesk::testing
