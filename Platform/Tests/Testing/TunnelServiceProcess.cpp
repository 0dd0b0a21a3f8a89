/*
 * Runs the tunnel service as a child process for tests and waits on it. It builds the service's
 * "ip netns exec … serve" command line, forks it with its output optionally appended to a log, and
 * stops or reaps it with a decoded exit status. The wait helpers pair an inotify watch with the
 * child's pidfd, so they return as soon as the awaited change happens, the child ends or time runs
 * out, without polling in a loop. connectWhenUp retries opening the service socket until it
 * answers. waitForTunnelStatus asks for a tunnel's status once, then follows status events until a
 * wanted value arrives or a timer ends the stream.
 */
#include "Testing/TunnelServiceProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <asio/this_coro.hpp>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/LatestValueStream.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {

// If the file cannot be opened, streaming its rdbuf extracts nothing, so the result is an empty
// string.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// std::system returns a wait status, not an exit code, so callers must decode it with the wait
// macros.
int shell(const std::string& command) {
  return std::system(command.c_str());
}

// Every field except resolvConf is always passed. Without it the vector has 14 entries; with it,
// 16.
std::vector<std::string> tunnelServiceCommand(const TunnelServiceArguments& arguments) {
  std::vector<std::string> command = {
      "ip",      "netns",         "exec",           arguments.netns, arguments.binary,
      "serve",   "--socket",      arguments.socket, "--state",       arguments.state,
      "--group", arguments.group, "--sysfs",        arguments.sysfs};
  if (arguments.resolvConf) {
    command.push_back("--resolv-conf");
    command.push_back(*arguments.resolvConf);
  }
  return command;
}

// command is taken by value because execvp needs non-const char*, and these pointers point into
// the strings of that copy.
pid_t spawnProcess(std::vector<std::string> command, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!log.empty()) {
      // stdout is reopened in append mode on the log, then fd 2 is made the same file so stderr
      // lands there too. If the log cannot be opened, both streams stay inherited.
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
    }
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // In the parent this is the child's pid, or -1 when fork failed.
  return pid;
}

// waitpid blocks until the child is reaped. A signal death maps to 128 + signal, e.g. SIGKILL (9)
// gives 137.
int stopProcess(pid_t pid, int signal) {
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> exitStatusWithin(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends, so poll waits for the exit without reaping it.
  // If pidfd_open fails, ended stays false and the child is killed.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(fd);
  }
  // On timeout the child is killed and reaped, so no zombie is left behind.
  if (!ended) {
    stopProcess(pid, SIGKILL);
    return std::nullopt;
  }
  // The child has already ended, so this waitpid returns at once.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Waits until `reached()` holds, looking again whenever inotify reports `events` on `watched`;
// false when `pid` ended first (`reached()` is asked once more then) or `within` passed.
bool waitWhileRunning(pid_t pid, const std::filesystem::path& watched, std::uint32_t events,
                      const std::function<bool()>& reached, std::chrono::milliseconds within) {
  // The deadline is fixed once, so every pass of the loop shares one time budget.
  const auto until = std::chrono::steady_clock::now() + within;
  // Non-blocking, so the drain loop below stops as soon as no events are queued.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // (Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage: the system call itself.)
  const int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool done = false;
  // If any of the set-up calls fails, done stays false and the function returns false at once.
  if (watch >= 0 && child >= 0 && ::inotify_add_watch(watch, watched.c_str(), events) >= 0) {
    // Asked after the watch is in place, so a change in between is not missed.
    for (;;) {
      if ((done = reached())) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // Once the deadline has passed, the loop ends with done false.
      if (left.count() <= 0) break;
      pollfd fds[2] = {{watch, POLLIN, 0}, {child, POLLIN, 0}};
      // poll wakes on an inotify event, the child's end or the timeout. EINTR just loops again;
      // other errors give up.
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      // The child ended. reached() is asked once more because the awaited change may have happened
      // just before the exit.
      if (fds[1].revents != 0) {
        done = reached();
        break;
      }
      // Event contents do not matter here; the queue is emptied only so the next poll blocks until
      // a new change.
      char buffer[4096];
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
    }
  }
  if (child >= 0) ::close(child);
  if (watch >= 0) ::close(watch);
  return done;
}

}  // namespace

bool waitForPathWhileRunning(pid_t pid, const std::filesystem::path& path,
                             std::chrono::milliseconds within) {
  // The parent folder is watched because the path may not exist yet. IN_MOVED_TO catches files
  // renamed into place.
  return waitWhileRunning(
      pid, path.parent_path(), IN_CREATE | IN_MOVED_TO,
      [&path] { return std::filesystem::exists(path); }, within);
}

bool waitForTextWhileRunning(pid_t pid, const std::filesystem::path& file, std::size_t from,
                             const std::string& text, std::chrono::milliseconds within) {
  return waitWhileRunning(
      pid, file, IN_MODIFY,
      [&] {
        // The whole file is reread on each modification, but the search starts at byte from. With
        // from = 100 and a 100-byte file, the answer is false without searching.
        const std::string written = readText(file);
        return written.size() > from && written.find(text, from) != std::string::npos;
      },
      within);
}

std::shared_ptr<platform::TunnelServiceConnection> connectWhenUp(asio::io_context& io,
                                                                 const std::string& socket,
                                                                 std::chrono::milliseconds within,
                                                                 std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    try {
      // Only TunnelServiceError, such as a socket nobody listens on yet, is retried. Any other
      // exception propagates.
      return runAsync(io, platform::TunnelServiceConnection::open(io.get_executor(), socket));
    } catch (const platform::TunnelServiceError&) {
      // Once a failure comes after the deadline, nullptr is returned instead of another try.
      if (std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(pause);
    }
  }
}

Async<std::int64_t> waitForTunnelStatus(platform::TunnelServiceConnection& connection,
                                        const std::string& id, std::int64_t wanted, double limit) {
  std::vector<std::int64_t> one(1, wanted);
  co_return co_await waitForTunnelStatus(connection, id, std::move(one), limit);
}

Async<std::int64_t> waitForTunnelStatus(platform::TunnelServiceConnection& connection,
                                        const std::string& id, std::vector<std::int64_t> wanted,
                                        double limit) {
  const auto reached = [&wanted](std::int64_t status) {
    return std::find(wanted.begin(), wanted.end(), status) != wanted.end();
  };
  LatestValueStream<std::int64_t> reports;
  const Subscription events =
      connection.onStatusChanged([reports, id](const platform::StatusChangedEvent& event) {
        // Events for other tunnels are dropped, so only this id's statuses reach the stream.
        if (event.configurationID == id) reports.yield(event.status);
      });
  const Executor executor = co_await asio::this_coro::executor;
  // After limit seconds the timer finishes the stream, so next() returns empty and the loop ends
  // with the last status seen. If the timer is cancelled first, it returns without finishing the
  // stream.
  auto timer = spawn(executor, [limit, reports]() -> Async<void> {
    try {
      co_await SystemClock::shared().sleep(limit);
    } catch (const CancellationError&) {
      co_return;
    }
    reports.finish();
  });
  // Asked after subscribing, so no report falls between the answer and the events.
  std::int64_t seen = co_await connection.status(id);
  while (!reached(seen)) {
    const auto next = co_await reports.next();
    if (!next) break;
    seen = *next;
  }
  // Cancelled so the timer does not outlive a status that was reached early.
  timer.cancel();
  co_return seen;
}

std::string fixtureAdmissionReply(const FixtureAdmission& admission) {
  Json::Value connection(Json::objectValue);
  connection["serverId"] = "fixture";
  connection["transport"] = "openvpn-tcp";
  connection["host"] = admission.host;
  connection["port"] = 1194;
  connection["tlsServerName"] = admission.tlsServerName;
  // ca and tlsCryptV2 carry the files' contents; an unreadable file gives an empty string.
  connection["ca"] = readText(admission.caFile);
  connection["tlsCryptV2"] = readText(admission.tlsCryptV2File);
  Json::Value reply(Json::objectValue);
  reply["serverId"] = "fixture";
  reply["transport"] = "openvpn-tcp";
  reply["validForSeconds"] = 60;
  reply["ticket"] = admission.ticket;
  reply["sessionName"] = admission.sessionName;
  reply["connection"] = connection;
  return JsonWriter::write(reply);
}

}  // namespace tesk::testing
