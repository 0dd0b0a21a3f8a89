// A second serving process let in beside an idle one (no lock file of the first to be seen), then
// a tunnel start on each: one tunnel at most, and nothing of it undone by the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TunnelServiceProcessFixture.hpp"

namespace tesk::testing {
namespace {

// How the second process gets past the first one's lock file.
enum class Unseen {
  lockFileRemoved,  // an admin removed it (alone, or with its folder)
  ownRun,           // the second runs in a mount namespace with a /run of its own
};

class TunnelServiceSecondServe : public TunnelServiceProcess,
                                 public ::testing::WithParamInterface<Unseen> {};

// The first service is idle; the second starts and is let in. The first starts a tunnel, then
// the second. It used to connect both: the second's start undid by their marks the first's
// routes, both IPv6 halves, the leak-blocking table and resolv.conf, and once the second had
// stopped the first still said connected while its pings left in the clear. Whichever start
// comes second to a live claim or a live tunnel is refused: after a removed lock file the first
// finds it re-made by the second, which then connects; with a /run of its own the second finds
// the first's TUN device. Then the refused process stops: the tunnel that connected is as it
// was (same network, pings through it, nothing in the clear) until its own stop, which leaves
// the namespace as before any tunnel. The second runs under the unit's capabilities.
TEST_P(TunnelServiceSecondServe, NeverStripsTheOtherTunnel) {
  struct Side {
    pid_t pid = -1;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::string id;
    std::string attempt;
    std::int64_t status = 0;
  };
  Side first, second;
  first.id = saveConfiguration();
  first.pid = service_;
  first.connection = connection_;

  if (GetParam() == Unseen::lockFileRemoved) {
    ASSERT_TRUE(std::filesystem::remove(lockFile_));
  }
  const auto otherSocket = folder_ / "second.sock";
  const auto secondLog = folder_ / "second.log";
  std::vector<std::string> command = underUnitCapabilities(
      "teskvpn-tunnel.service",
      testing::tunnelServiceCommand({clientNetns_, TESK_SERVICE_BINARY, otherSocket.string(),
                                     (folder_ / "second-state").string(), "4242", sysfs_.root(),
                                     (folder_ / "resolv.conf").string()}));
  if (GetParam() == Unseen::ownRun) {
    // After `ip netns exec NAME`, before the capabilities are dropped: a mount needs them.
    command.insert(command.begin() + 4,
                   {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs tmpfs /run && exec \"$@\"", "sh"});
  }
  second.pid = testing::spawnProcess(command, secondLog.string());
  ASSERT_GT(second.pid, 0);
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) testing::stopProcess(pid, SIGKILL);
    }
  } reaper{second.pid};
  second.connection = testing::connectWhenUp(io_, otherSocket.string(), 30s);
  ASSERT_TRUE(second.connection) << "the second service was not let in:\n" << readText(secondLog);

  // The fixture's helpers speak to connection_: each side in turn.
  auto as = [&](Side& side, auto&& body) {
    std::swap(connection_, side.connection);
    body();
    std::swap(connection_, side.connection);
  };
  as(second, [&] { second.id = saveConfiguration(); });
  int attempts = 0;
  std::string connectedDump;
  auto start = [&](Side& side) {
    as(side, [&] {
      side.attempt = "0A0B0C0D-0000-4000-8000-00000000050" + std::to_string(++attempts);
      try {
        testing::runAsync(io_, connection_->start(side.id, options(side.attempt)));
        side.status = waitForStatus(side.id, connected);
      } catch (const PlatformError&) {
        side.status = status(side.id);
      }
      if (side.status == connected) {
        connectedDump = networkDump();
        return;
      }
      // Refused: ended with a stop code the application shows, for this attempt.
      side.status = waitForStatus(side.id, disconnected);
      const auto error = lastError(side.id);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), "TeskVPN.OVProvider") << *error;
      EXPECT_EQ(error->attemptID(), side.attempt) << *error;
    });
  };
  start(first);
  start(second);
  const bool firstWon = GetParam() == Unseen::ownRun;
  Side& winner = firstWon ? first : second;
  Side& loser = firstWon ? second : first;
  EXPECT_EQ(winner.status, connected) << readText(serviceLog()) << readText(secondLog);
  ASSERT_EQ(loser.status, disconnected) << readText(serviceLog()) << readText(secondLog);
  ASSERT_FALSE(connectedDump.empty());
  EXPECT_EQ(networkDump(), connectedDump);

  // The refused process ends: its stop leaves the other's tunnel alone too.
  EXPECT_EQ(testing::stopProcess(std::exchange(loser.pid, -1), SIGTERM), 0);
  if (!firstWon) service_ = -1;
  as(winner, [&] { EXPECT_EQ(status(winner.id), connected); });
  EXPECT_EQ(networkDump(), connectedDump);
  const std::string leaked = leakCounter();
  EXPECT_TRUE(inNamespace(clientNetns_, [] { return ping("10.213.1.1"); }));
  EXPECT_EQ(leakCounter(), leaked) << "echo requests left outside the tunnel";

  as(winner, [&] {
    testing::runAsync(io_, connection_->stop(winner.id));
    EXPECT_EQ(waitForStatus(winner.id, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(winner.id)) << *lastError(winner.id);
  });
  EXPECT_EQ(networkDump(), baseline_);
  if (!firstWon) {
    EXPECT_EQ(testing::stopProcess(std::exchange(second.pid, -1), SIGTERM), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Unseen, TunnelServiceSecondServe,
                         ::testing::Values(Unseen::lockFileRemoved, Unseen::ownRun),
                         [](const ::testing::TestParamInfo<Unseen>& info) {
                           return info.param == Unseen::lockFileRemoved ? "LockFileRemoved"
                                                                        : "OwnRun";
                         });

}  // namespace
}  // namespace tesk::testing
