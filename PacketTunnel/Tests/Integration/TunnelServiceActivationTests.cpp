// The service executable started as systemd starts it for its socket (the listening socket as
// descriptor 3, LISTEN_FDS and LISTEN_PID), in a network namespace of the test's own, when it may
// not serve: another server has the namespace, or the lock of its network state cannot be taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/TunnelServiceProcess.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using platform::NetworkStateLock;
using platform::TunnelServiceConnection;
using platform::TunnelServiceError;
using testing::readText;
using testing::shell;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A folder, a network namespace and a listening socket of the test's own, with the processes
// started in it; whatever the test gets to, even a failed assertion, none of them is left behind.
struct Scratch {
  explicit Scratch(const std::string& name)
      : id(name + std::to_string(::getpid())),
        folder(std::filesystem::temp_directory_path() / id),
        socket((folder / "activated.sock").string()) {}
  ~Scratch() {
    for (const pid_t pid : processes) {
      if (pid > 0) testing::stopProcess(pid, SIGKILL);
    }
    if (listener >= 0) ::close(listener);
    std::error_code ignored;
    // While the namespace is still there: its identity may come back at once with another's.
    if (!lockFile.empty()) std::filesystem::remove_all(lockFile, ignored);
    if (!netns.empty()) shell("ip netns delete " + netns);
    std::filesystem::remove_all(folder, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Makes the folder, the namespace and the listening socket; false on a failure.
  bool make() {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(log).flush();
    if (shell("ip netns add " + id) != 0) return false;
    netns = id;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return listener >= 0 &&
           ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(listener, 8) == 0;
  }

  // The lock file of the namespace's network state; empty when it cannot be named.
  std::filesystem::path lockFileOfNamespace() const {
    std::filesystem::path path;
    std::thread inside([&] {
      const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      path = NetworkStateLock::pathFor();
    });
    inside.join();
    return path;
  }

  // Starts the executable inside the namespace as systemd starts it for the socket, with
  // `options`; its standard error goes to `log`.
  pid_t startActivated(const std::string& options) {
    const std::string command = "export LISTEN_PID=$$ LISTEN_FDS=1; exec " +
                                std::string(TESK_SERVICE_BINARY) + " " + options + " 2>>" +
                                log.string();
    const int namespaceFd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (namespaceFd < 0) return -1;
    const pid_t run = ::fork();
    if (run == 0) {
      // Descriptor 3, without close-on-exec (dup2 onto itself would keep the flag).
      if (listener == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listener, 3) != 3) ::_exit(125);
      if (::setns(namespaceFd, CLONE_NEWNET) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(namespaceFd);
    processes.push_back(run);
    return run;
  }

  // Stops `pid` with `signal` and reaps it: its exit status; it is no longer Scratch's to stop.
  int stop(pid_t pid, int signal) {
    processes.erase(std::remove(processes.begin(), processes.end(), pid), processes.end());
    return testing::stopProcess(pid, signal);
  }
  // Reaps `pid` within `limit` (exitStatusWithin); it is no longer Scratch's to stop.
  std::optional<int> exitStatus(pid_t pid, std::chrono::milliseconds limit) {
    processes.erase(std::remove(processes.begin(), processes.end(), pid), processes.end());
    return testing::exitStatusWithin(pid, limit);
  }

  std::string id;
  std::filesystem::path folder;
  std::string socket;
  std::filesystem::path log = folder / "service.log";
  std::string netns;
  std::filesystem::path lockFile;
  int listener = -1;
  std::vector<pid_t> processes;
};

// The refusal's reason under the plain failure that a hello to `socket` got; -1 when the service
// said nothing that open() understands, -2 for another failure; none when it said hello.
std::optional<std::int64_t> helloRefusal(
    asio::io_context& io, const std::string& socket,
    std::vector<std::string> capabilities = platform::tunnelservice::allCapabilities()) {
  try {
    auto connection = testing::runAsync(
        io, TunnelServiceConnection::open(io.get_executor(), socket, capabilities), 30s);
    connection->close();
    return std::nullopt;
  } catch (const PlatformError& error) {
    if (error.code() != 8 || !error.underlying()) return -2;
    return error.underlying()->code();
  } catch (const TunnelServiceError&) {
    return -1;
  }
}

// Another server has the namespace: a serve run by hand, or another program's TUN device named
// like ours. A socket-activated run that meets it used to exit 75 and close the connections
// unanswered, so each member's connection started it again and the application, hearing
// nothing, asked for a password. It stays up instead, says once what serves the namespace (the
// device's name, or the lock file's holder), answers every hello at once with the refusal the
// application shows without a prompt, adds no line per connection and changes nothing; once the
// other server is gone, the same process serves the next connection. The unit's restore beside
// a hand-started serve (ExecStopPost) leaves it alone and is no failure either.
TEST(TunnelServiceActivation, ARunBesideAnotherServerRefusesEveryHelloUntilItIsGone) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root: a network namespace";
  struct Case {
    const char* name;
    const char* serves;  // what the log names as serving the namespace
    bool handServe;      // else a TUN device named like ours, held by this test
  };
  const std::vector<Case> cases = {
      {"a serve run by hand", "another process holds", true},
      {"another program's TUN device named like ours", "the TUN device teskvpn0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch("tesk-beside-");
    ASSERT_TRUE(scratch.make()) << std::strerror(errno);
    scratch.lockFile = scratch.lockFileOfNamespace();
    ASSERT_FALSE(scratch.lockFile.empty());
    const auto state = scratch.folder / "state";
    const auto serveLog = scratch.folder / "serve.log";
    std::ofstream(serveLog).flush();
    pid_t serve = -1;
    std::unique_ptr<platform::TunPacketFlow> device;
    if (c.handServe) {
      serve = testing::spawnProcess(
          {"ip", "netns", "exec", scratch.netns, TESK_SERVICE_BINARY, "serve", "--socket",
           (scratch.folder / "serve.sock").string(), "--state", state.string(), "--group", "0"},
          serveLog.string());
      scratch.processes.push_back(serve);
      ASSERT_TRUE(testing::waitForTextWhileRunning(serve, serveLog, 0, "Tunnel service ready", 30s))
          << readText(serveLog);
    } else {
      std::thread inside([&] {
        const int fd = ::open(("/var/run/netns/" + scratch.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        device = platform::TunPacketFlow::open();
      });
      inside.join();
      ASSERT_TRUE(device);
      ASSERT_EQ(device->deviceName(), "teskvpn0");
    }

    const pid_t run = scratch.startActivated("--state " + state.string() + " --group 0");
    ASSERT_GT(run, 0);
    const std::string reason = "Another tunnel service already serves this network namespace";
    ASSERT_TRUE(testing::waitForTextWhileRunning(run, scratch.log, 0, reason, 30s))
        << readText(scratch.log);
    const std::string before = readText(scratch.log);
    EXPECT_NE(before.find(c.serves), std::string::npos) << before;

    asio::io_context io;
    constexpr std::int64_t cannotServe = 11;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(helloRefusal(io, scratch.socket), std::optional<std::int64_t>(cannotServe))
          << readText(scratch.log);
    }
    EXPECT_EQ(::waitpid(run, nullptr, WNOHANG), 0) << "the refusing run ended";
    EXPECT_EQ(readText(scratch.log), before);
    EXPECT_EQ(occurrences(before, reason), 1u) << before;
    EXPECT_FALSE(std::filesystem::exists(state / "tunnel-network.json"));

    if (c.handServe) {
      // The restore the service unit runs after every end of the service.
      const auto restoreStatus = [&](std::vector<std::string> extra) {
        std::vector<std::string> command = {"ip",
                                            "netns",
                                            "exec",
                                            scratch.netns,
                                            TESK_SERVICE_BINARY,
                                            "restore",
                                            "--state",
                                            state.string(),
                                            "--resolv-conf",
                                            (scratch.folder / "resolv.conf").string()};
        command.insert(command.end(), extra.begin(), extra.end());
        const pid_t pid = testing::spawnProcess(command, serveLog.string());
        scratch.processes.push_back(pid);
        return scratch.exitStatus(pid, 30s);
      };
      EXPECT_EQ(restoreStatus({}), std::optional<int>(75)) << readText(serveLog);
      EXPECT_EQ(restoreStatus({"--live-service-status", "0"}), std::optional<int>(0))
          << readText(serveLog);
      // The unit passes that, and takes the run's own 75 as success.
      const std::string unit =
          readText(std::filesystem::path(TESK_SYSTEMD_UNITS) / "teskvpn-tunnel.service");
      EXPECT_NE(unit.find("\nExecStopPost=/usr/libexec/brenn.teskvpn/TeskVPNMacPacketTunnel "
                          "restore --live-service-status 0 --unavailable-status 0\n"),
                std::string::npos);
      EXPECT_NE(unit.find("\nSuccessExitStatus=75\n"), std::string::npos);
      EXPECT_EQ(scratch.stop(serve, SIGTERM), 0) << readText(serveLog);
    } else {
      device.reset();
    }

    // The other server gone: the same process serves the next connection.
    const auto served = testing::connectWhenUp(io, scratch.socket, 30s);
    ASSERT_TRUE(served) << readText(scratch.log);
    served->close();
    EXPECT_EQ(occurrences(readText(scratch.log), "can be taken now"), 1u) << readText(scratch.log);
    EXPECT_EQ(scratch.stop(run, SIGTERM), 0) << readText(scratch.log);
  }
}

// The lock of the namespace's network state cannot be taken (a folder where its file belongs). A
// socket-activated run stays up instead of exiting (systemd would start it again for every
// waiting connection): it says why once, answers every hello at once with a refusal the
// application shows (a client that did not ask for refusals is closed unanswered, as before),
// adds no line per connection, and changes nothing. Once the administrator has mended it, the
// next connection is served by the same process.
TEST(TunnelServiceActivation, ARunWhoseLockCannotBeTakenRefusesEveryHelloUntilItIsMended) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root: a network namespace";
  Scratch scratch("tesk-refusing-");
  ASSERT_TRUE(scratch.make()) << std::strerror(errno);
  scratch.lockFile = scratch.lockFileOfNamespace();
  ASSERT_FALSE(scratch.lockFile.empty());
  std::filesystem::remove_all(scratch.lockFile);
  std::filesystem::create_directories(scratch.lockFile);
  const auto state = scratch.folder / "state";
  std::ofstream(scratch.folder / "resolv.conf") << "nameserver 198.18.0.1\n";

  const pid_t run =
      scratch.startActivated("--state " + state.string() + " --group 0 --resolv-conf " +
                             (scratch.folder / "resolv.conf").string());
  ASSERT_GT(run, 0);
  const std::string reason = "The lock of the network state cannot be taken";
  ASSERT_TRUE(testing::waitForTextWhileRunning(run, scratch.log, 0, reason, 30s))
      << readText(scratch.log);
  const std::string before = readText(scratch.log);

  asio::io_context io;
  const auto refusalOf = [&](std::vector<std::string> capabilities) {
    return helloRefusal(io, scratch.socket, std::move(capabilities));
  };
  constexpr std::int64_t unavailableLock = 11;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(refusalOf(platform::tunnelservice::allCapabilities()),
              std::optional<std::int64_t>(unavailableLock))
        << readText(scratch.log);
  }
  EXPECT_EQ(refusalOf({platform::tunnelservice::capConfigurations}),
            std::optional<std::int64_t>(-1));
  // Still the same process (it answered each of them), and it said nothing more.
  EXPECT_EQ(::waitpid(run, nullptr, WNOHANG), 0);
  EXPECT_EQ(readText(scratch.log), before);
  EXPECT_EQ(occurrences(before, reason), 1u) << before;
  EXPECT_FALSE(std::filesystem::exists(state / "tunnel-network.json"));

  // Mended: the next connection is served.
  std::filesystem::remove_all(scratch.lockFile);
  const auto served = testing::connectWhenUp(io, scratch.socket, 30s);
  ASSERT_TRUE(served) << readText(scratch.log);
  served->close();
  EXPECT_EQ(occurrences(readText(scratch.log), "can be taken now"), 1u) << readText(scratch.log);
  EXPECT_EQ(scratch.stop(run, SIGTERM), 0) << readText(scratch.log);
}

// The state folder a regular file, or a symbolic link to a folder elsewhere (another disk): no
// state can be kept there. A socket-activated run stays up as for an unusable lock: it names the
// folder and what is wrong with it once, answers every hello at once with the refusal the
// application shows, adds no line per connection and writes nothing; once mended, the same
// process serves. The restore the unit runs after it ends says so too and exits 73, or what the
// unit's ExecStopPost= asks for.
TEST(TunnelServiceActivation, ARunWhoseStateFolderCannotBeUsedRefusesEveryHelloUntilItIsMended) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root: a network namespace";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& state, const std::filesystem::path& elsewhere)>
        plant;
    std::string why;  // after the folder's name
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const auto& state, const auto&) { std::ofstream(state) << "x\n"; },
       " is a regular file, not a folder"},
      {"a link to a folder",
       [](const auto& state, const auto& elsewhere) {
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_symlink(elsewhere, state);
       },
       " is a symbolic link (to {elsewhere}), not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch("tesk-stateless-");
    ASSERT_TRUE(scratch.make()) << std::strerror(errno);
    const auto state = scratch.folder / "state";
    const auto elsewhere = scratch.folder / "elsewhere";
    c.plant(state, elsewhere);
    std::string reason = state.string() + c.why;
    if (const auto at = reason.find("{elsewhere}"); at != std::string::npos)
      reason.replace(at, 11, elsewhere.string());
    const auto resolvConf = (scratch.folder / "resolv.conf").string();
    std::ofstream(resolvConf) << "nameserver 198.18.0.1\n";

    const pid_t run = scratch.startActivated("--state " + state.string() +
                                             " --group 0 --resolv-conf " + resolvConf);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(testing::waitForTextWhileRunning(run, scratch.log, 0, reason, 30s))
        << readText(scratch.log);
    const std::string before = readText(scratch.log);
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      try {
        auto connection = testing::runAsync(
            io,
            TunnelServiceConnection::open(io.get_executor(), scratch.socket,
                                          platform::tunnelservice::allCapabilities()),
            30s);
        connection->close();
        ADD_FAILURE() << "served with the state folder " << c.name;
      } catch (const PlatformError& error) {
        ASSERT_TRUE(error.underlying()) << error.what();
        EXPECT_EQ(error.underlying()->code(), 11);
      }
    }
    EXPECT_EQ(::waitpid(run, nullptr, WNOHANG), 0);
    EXPECT_EQ(readText(scratch.log), before);
    EXPECT_EQ(occurrences(before, reason), 1u) << before;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "tunnel-network.json"));

    // The restore after such a run: the same reason, 73 or the status asked for.
    const auto restoreStatus = [&](std::vector<std::string> extra) {
      std::vector<std::string> command = {
          "ip",      "netns",   "exec",         scratch.netns,   TESK_SERVICE_BINARY,
          "restore", "--state", state.string(), "--resolv-conf", resolvConf};
      command.insert(command.end(), extra.begin(), extra.end());
      const pid_t pid = testing::spawnProcess(command, (scratch.folder / "restore.log").string());
      scratch.processes.push_back(pid);
      return scratch.exitStatus(pid, 30s);
    };
    EXPECT_EQ(restoreStatus({}), std::optional<int>(73));
    EXPECT_EQ(restoreStatus({"--unavailable-status", "0"}), std::optional<int>(0));
    EXPECT_EQ(occurrences(readText(scratch.folder / "restore.log"), reason), 2u)
        << readText(scratch.folder / "restore.log");

    // Mended: the next connection is served by the same process, which made the folder.
    std::filesystem::remove(state);
    const auto served = testing::connectWhenUp(io, scratch.socket, 30s);
    ASSERT_TRUE(served) << readText(scratch.log);
    served->close();
    EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(occurrences(readText(scratch.log), "can be taken now"), 1u) << readText(scratch.log);
    EXPECT_EQ(scratch.stop(run, SIGTERM), 0) << readText(scratch.log);
  }
}

}  // namespace
}  // namespace tesk
