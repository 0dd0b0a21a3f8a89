// The tunnel service executable in the fixture's client network namespace, for its process tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/FakeSysfsTree.hpp"
#include "Testing/ServerFixture.hpp"
#include "Testing/TunnelServiceProcess.hpp"

namespace tesk::testing {

using namespace std::chrono_literals;
using ovpn::testing::ServerFixture;
using platform::TunnelServiceConnection;

// Runs `fn` on a thread of its own inside network namespace `netns`.
template <class F>
auto inNamespace(const std::string& netns, F fn) {
  using R = decltype(fn());
  R result{};
  std::thread worker([&] {
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    result = fn();
  });
  worker.join();
  return result;
}

// The capability bounding set of a unit in PacketTunnel/systemd, as setpriv takes it: the tests
// run what the unit runs under the unit's own set, not only as full root.
std::string unitBoundingSet(const std::string& unit);

// `command` ("ip netns exec NAME program ...") with its program under the unit's own capability
// bounding set (entering the namespace needs more).
std::vector<std::string> underUnitCapabilities(const std::string& unit,
                                               std::vector<std::string> command);

// One ICMP echo to `address` from the calling thread's namespace, tried three times; true on a
// reply.
bool ping(const std::string& address);

// Sends `bytes` over TCP from the client namespace to a listener in the server namespace on
// `address`; returns the bytes the listener received.
std::size_t tcpTransfer(const std::string& serverNetns, const std::string& clientNetns,
                        const std::string& address, std::size_t bytes);

// A stand-in for the firewall helper that the test can hold: each start is counted, then waits
// on a lock that the test holds while the helper is to hang, and once it is let go runs the real
// helper. Holding is state, not timing: every helper started while held waits until the service
// gives up on it and kills it, however busy the machine is.
class FirewallHelperHold {
 public:
  explicit FirewallHelperHold(const std::filesystem::path& folder);
  ~FirewallHelperHold() {
    if (lockFd_ >= 0) ::close(lockFd_);  // lets go of helpers the service left behind
  }
  FirewallHelperHold(const FirewallHelperHold&) = delete;
  FirewallHelperHold& operator=(const FirewallHelperHold&) = delete;

  const std::filesystem::path& executable() const { return executable_; }
  // One line per helper started, its process id.
  const std::filesystem::path& startsFile() const { return starts_; }
  bool hold() { return ::flock(lockFd_, LOCK_EX) == 0; }
  bool letGo() { return ::flock(lockFd_, LOCK_UN) == 0; }
  std::size_t started() const;
  // The process id of the `n`th helper started (from 1); 0 when there is none yet.
  pid_t startedProcess(std::size_t n) const;

 private:
  std::filesystem::path executable_;
  std::filesystem::path starts_;
  std::filesystem::path lock_;
  int lockFd_ = -1;
};

// The service executable, its state and socket, the server it talks to.
class TunnelServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override;

  void TearDown() override;

  std::vector<std::string> serviceCommand() const;

  // `log`, when named, takes the service's output in place of the test's own.
  void startService(std::vector<std::string> command = {}, const std::string& log = {});

  // Starts the service over what an earlier run left installed and waits until its start-up
  // restore has undone that: the service answers its first client without waiting for a slow
  // restore (a busy machine), so an answer alone does not say the network is back.
  void startServiceAndAwaitItsRestore();
  std::filesystem::path serviceLog() const { return folder_ / "service.log"; }

  std::string socket() const { return (folder_ / "tunnel.sock").string(); }

  // Signals the service and returns its exit status.
  int stopService(int signal) { return testing::stopProcess(std::exchange(service_, -1), signal); }

  std::string saveConfiguration();

  // The start options for a fresh ticket: the fake membership API answers "tcp-connect" with the
  // fixture's material, read over HTTPS as the application reads it; `caFile` picks the
  // fixture's CA or a foreign one.
  platform::TunnelStartOptions options(const std::string& attemptID,
                                       const std::string& caFile = "ca.crt");

  std::int64_t status(const std::string& id) {
    return testing::runAsync(io_, connection_->status(id));
  }

  // Follows the status until `wanted` or `limit`; returns the last status seen.
  std::int64_t waitForStatus(const std::string& id, std::int64_t wanted,
                             std::chrono::milliseconds limit = 30s) {
    return testing::runAsync(
        io_,
        testing::waitForTunnelStatus(*connection_, id, wanted,
                                     std::chrono::duration<double>(limit).count()),
        limit + 10s);
  }

  std::optional<PlatformError> lastError(const std::string& id) {
    return testing::runAsync(io_, connection_->lastDisconnectError(id));
  }

  std::optional<OVTrafficSnapshot> traffic(const std::string& id, const std::string& attemptID) {
    auto request = OVTrafficSnapshot::request(attemptID);
    auto reply = testing::runAsync(io_, connection_->providerMessage(id, *request));
    if (!reply) return std::nullopt;
    return OVTrafficSnapshot::decode(*reply, attemptID);
  }

  std::string leakCounter();

  // The resolver file's kind, mode, owner and group, and a link's target.
  std::string resolvConfAttributes() const;

  // What a tunnel changes in the client namespace: routes and rules of both families,
  // addresses, links, nftables tables and the resolver file (its bytes and attributes).
  std::string networkDump();

  // The namespace is as it was before the tunnel.

  // No ticket or session name where a local user could read it.
  void expectNoSecretsOutside();

  const std::string originalResolv_ = "nameserver 198.18.0.1\n";
  std::string baseline_;
  // The firewall helper the service is started with; empty for the one beside it.
  std::filesystem::path firewallHelper_;
  std::unique_ptr<ServerFixture> server_;
  std::string serverNetns_, clientNetns_, fixtureName_;
  std::filesystem::path folder_;
  std::filesystem::path lockFile_;  // the network state's lock of the client namespace
  testing::FakeSysfsTree sysfs_;
  asio::io_context io_;
  std::shared_ptr<TunnelServiceConnection> connection_;
  pid_t service_ = -1;
  std::vector<std::string> tickets_, sessions_;
  testing::FakeMembershipServer membership_;
  std::shared_ptr<MemberHTTPTransport> transport_ = std::make_shared<MemberHTTPTransport>(
      membership_.baseURL(), std::make_shared<platform::CurlHttpClient>(
                                 platform::CurlHttpClient::Options{membership_.caPEM()}));
};

inline constexpr std::int64_t disconnected = 1, connecting = 2, connected = 3;

}  // namespace tesk::testing
