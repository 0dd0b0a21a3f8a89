// The tunnel service executable in the client's network namespace against Debian's OpenVPN 2.6
// server: start options from an admission reply, the real TUN, routes, DNS and leak blocking,
// stop codes, crash restore and signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"
#include "TunnelServiceProcessFixture.hpp"

namespace tesk::testing {
namespace {

TEST_F(TunnelServiceProcess, ConnectsCarriesTrafficAndStopsCleanly) {
  // The service runs on libcrypto's built-in defaults: a system OpenSSL configuration that asks
  // for a provider that does not exist (which fails every hash and cipher of a process that reads
  // it) changes nothing.
  const auto brokenConfig = folder_ / "openssl.cnf";
  std::ofstream(brokenConfig) << "config_diagnostics = 1\nopenssl_conf = init\n[init]\n"
                                 "providers = provs\n[provs]\nabsent = absent_sect\n"
                                 "[absent_sect]\nactivate = 1\n";
  ASSERT_EQ(stopService(SIGTERM), 0);
  auto command = serviceCommand();
  command.insert(command.begin() + 4, {"env", "OPENSSL_CONF=" + brokenConfig.string()});
  startService(command);

  const std::string id = saveConfiguration();
  std::vector<std::int64_t> events;
  auto subscription =
      connection_->onStatusChanged([&](const auto& e) { events.push_back(e.status); });
  const std::string attempt = "5B7C2F0E-8A51-4D7B-9C0D-1E2F3A4B5C6D";
  testing::runAsync(io_, connection_->start(id, options(attempt)));
  EXPECT_EQ(status(id), connecting);
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], connecting);

  // From here on nothing may leave outside the tunnel (link-local neighbour discovery aside).
  shell("ip netns exec " + clientNetns_ + " nft reset counters table inet leakprobe >/dev/null");
  EXPECT_TRUE(inNamespace(clientNetns_, [] { return ping("10.213.1.1"); }));
  const auto before = traffic(id, attempt);
  ASSERT_TRUE(before);
  constexpr std::size_t fourMB = 4 * 1024 * 1024;
  EXPECT_EQ(tcpTransfer(serverNetns_, clientNetns_, "10.213.1.1", fourMB), fourMB);
  const auto after = traffic(id, attempt);
  ASSERT_TRUE(after);
  EXPECT_GE(after->uploadedBytes, before->uploadedBytes + fourMB);
  EXPECT_GT(after->downloadedBytes, before->downloadedBytes);
  EXPECT_FALSE(traffic(id, "00000000-0000-4000-8000-000000000000"));

  // Nothing leaves outside the tunnel: a datagram to the server's link address is dropped.
  inNamespace(clientNetns_, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return 0;
  });
  EXPECT_EQ(leakCounter(), "0") << testing::runShell("ip netns exec " + clientNetns_ +
                                                     " nft list table inet leakprobe");
  EXPECT_NE(readText(folder_ / "resolv.conf"), originalResolv_);
  expectNoSecretsOutside();

  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_FALSE(lastError(id));
  EXPECT_EQ(networkDump(), baseline_);
  expectNoSecretsOutside();
  EXPECT_EQ(stopService(SIGTERM), 0);
}

TEST_F(TunnelServiceProcess, EndsCarryStopCodesAndACrashIsRestored) {
  const std::string id = saveConfiguration();
  // The server goes away under a connected tunnel: a transient transport code of this attempt.
  const std::string first = "0A0B0C0D-0000-4000-8000-000000000001";
  testing::runAsync(io_, connection_->start(id, options(first)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  ::kill(std::stoi(server_->env("FIXTURE_SERVER_PID")), SIGKILL);
  EXPECT_EQ(waitForStatus(id, disconnected, 90s), disconnected);
  auto error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(error->attemptID(), first);
  EXPECT_TRUE(error->code() == 1004 || error->code() == 1005 || error->code() == 1008 ||
              error->code() == 1009)
      << *error;
  EXPECT_EQ(networkDump(), baseline_);
  const std::string restarted =
      testing::runShell(std::string(TESK_OVPN_FIXTURE) + " restart --name " + fixtureName_);
  ASSERT_NE(restarted.find("FIXTURE_SERVER_PID="), std::string::npos);

  // A CA the server's certificate does not chain to: 1003 over both bit masks.
  testing::runAsync(io_, connection_->start(id, options(first, "foreign-ca.crt")));
  EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
  error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1003) << *error;
  EXPECT_EQ(error->attemptID(), first);
  ASSERT_TRUE(error->underlying());
  EXPECT_EQ(error->underlying()->domain(), "TeskVPN.OVProgressFlags");
  ASSERT_TRUE(error->underlying()->underlying());
  EXPECT_EQ(error->underlying()->underlying()->domain(), "TeskVPN.OVErrorFlags");

  // A server that takes the connection and then never answers (stopped, as one stalled in its
  // authentication): the start ends at the engine's connect time-out with 1004, told to the
  // client; the start after it connects. The service runs with a connect time-out of 3 s for
  // this start alone, in place of 20 s; the others keep the full time a busy machine may need.
  ASSERT_EQ(stopService(SIGTERM), 0);
  auto shortConnect = serviceCommand();
  shortConnect.insert(shortConnect.end(), {"--connect-timeout", "3"});
  startService(shortConnect);
  const pid_t serverPid = std::stoi(restarted.substr(restarted.find("FIXTURE_SERVER_PID=") + 19));
  ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
  const std::string stalled = "0A0B0C0D-0000-4000-8000-000000000004";
  testing::runAsync(io_, connection_->start(id, options(stalled)));
  EXPECT_EQ(waitForStatus(id, disconnected, 40s), disconnected);
  ::kill(serverPid, SIGCONT);
  error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1004) << *error;
  EXPECT_EQ(error->attemptID(), stalled);
  ASSERT_EQ(stopService(SIGTERM), 0);
  startService();

  // Killed while connected, started again: what the dead run installed is undone.
  const std::string second = "0A0B0C0D-0000-4000-8000-000000000002";
  testing::runAsync(io_, connection_->start(id, options(second)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(networkDump(), baseline_);
  startServiceAndAwaitItsRestore();
  EXPECT_EQ(networkDump(), baseline_);
  EXPECT_EQ(status(id), disconnected);

  // The server halts the session: 1007.
  const std::string third = "0A0B0C0D-0000-4000-8000-000000000003";
  testing::runAsync(io_, connection_->start(id, options(third)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  std::string cid;
  {
    std::istringstream in(server_->management("status 2"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("CLIENT_LIST,", 0) != 0) continue;
      std::vector<std::string> cols;
      std::stringstream ss(line);
      std::string col;
      while (std::getline(ss, col, ',')) cols.push_back(col);
      if (cols.size() > 10) cid = cols[10];
    }
  }
  ASSERT_FALSE(cid.empty());
  server_->management("client-kill " + cid + " HALT");
  EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
  error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1007) << *error;
  EXPECT_EQ(error->attemptID(), third);
  expectNoSecretsOutside();
}

// Another VPN's route holds a destination the tunnel needs: every start fails with the one code
// of that cause (not by a race the engine's 1007, a server halt's code, or 104), over the step
// and errno, and nothing of ours stays.
TEST_F(TunnelServiceProcess, AnotherProgramsRouteFailsEveryStartWithItsOwnCode) {
  const std::string id = saveConfiguration();
  const std::string ns = "ip -n " + clientNetns_ + " ";
  ASSERT_EQ(shell(ns + "link add other type veth peer name other-peer"), 0);
  for (const char* name : {"other", "other-peer"}) {
    ASSERT_EQ(shell(ns + "link set " + name + " addrgenmode none"), 0);
    ASSERT_EQ(shell(ns + "link set " + name + " up"), 0);
  }
  // Over the route the fixture's server pushes.
  ASSERT_EQ(shell(ns + "route add 10.213.1.0/24 dev other"), 0);
  const std::string before = networkDump();
  for (const std::string attempt :
       {"0A0B0C0D-0000-4000-8000-000000000021", "0A0B0C0D-0000-4000-8000-000000000022"}) {
    testing::runAsync(io_, connection_->start(id, options(attempt)));
    EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
    const auto error = lastError(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5101) << *error;
    EXPECT_EQ(error->attemptID(), attempt);
    // Under the engine's two masks: the step (routes) and its errno (EEXIST).
    std::vector<std::string> chain;
    for (const PlatformError* at = &*error; at; at = at->underlying()) {
      chain.push_back(at->domain() + " " + std::to_string(at->code()));
    }
    ASSERT_EQ(chain.size(), 5u) << *error;
    EXPECT_EQ(chain[3], "TeskVPN.TunnelNetwork 9");
    EXPECT_EQ(chain[4], "POSIX 17");
    EXPECT_EQ(networkDump(), before);
  }
  shell(ns + "link del other");
  EXPECT_EQ(networkDump(), baseline_);
}

TEST_F(TunnelServiceProcess, DNSHealthChecksGoThroughTheTunnelAndAFailingResolverEndsIt) {
  // The checks' clock runs four times as fast: the first check is due 20 s (5 s of real time)
  // after connecting, on the loop's 15 s (3.75 s) beat, and a check's deadline is 12 s (3 s).
  ASSERT_EQ(stopService(SIGTERM), 0);
  auto command = serviceCommand();
  command.insert(command.end(), {"--health-clock-rate", "4"});
  startService(command);
  const std::string id = saveConfiguration();
  const std::string attempt = "0A0B0C0D-0000-4000-8000-000000000004";
  testing::runAsync(io_, connection_->start(id, options(attempt)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  const std::string log = server_->env("FIXTURE_DIR") + "/dns.log";
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (readText(log).find("query answer") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(readText(log).find("query answer"), std::string::npos);
  EXPECT_EQ(status(id), connected);

  // The resolver stops answering: the third failed check in a row ends the tunnel.
  ASSERT_EQ(shell(std::string(TESK_OVPN_FIXTURE) + " dns --name " + fixtureName_ + " silent"), 0);
  EXPECT_EQ(waitForStatus(id, disconnected, 70s), disconnected);
  const auto error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4001) << *error;
  EXPECT_EQ(error->attemptID(), attempt);
  EXPECT_NE(readText(log).find("query silent"), std::string::npos);
  EXPECT_EQ(networkDump(), baseline_);
}

TEST_F(TunnelServiceProcess, APathChangeWhileConnectingEndsTheStartWith3001) {
  const std::string id = saveConfiguration();
  const std::string attempt = "0A0B0C0D-0000-4000-8000-000000000005";
  // The server holds still, so the start waits; meanwhile a Wi-Fi link appears.
  const pid_t serverPid = std::stoi(server_->env("FIXTURE_SERVER_PID"));
  ::kill(serverPid, SIGSTOP);
  testing::runAsync(io_, connection_->start(id, options(attempt)));
  sysfs_.addInterface("wlan7", 1, "wlan", true, {"wireless"});
  const std::string ns = " -n " + clientNetns_ + " ";
  ASSERT_EQ(shell("ip" + ns + "link add wlan7 type veth peer name wlan7p && ip" + ns +
                  "addr add 192.0.2.7/24 dev wlan7 && ip" + ns + "link set wlan7p up && ip" + ns +
                  "link set wlan7 up"),
            0);
  EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
  ::kill(serverPid, SIGCONT);
  const auto error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3001) << *error;
  EXPECT_EQ(error->attemptID(), attempt);
  ASSERT_TRUE(error->underlying());
  EXPECT_EQ(error->underlying()->domain(), "TeskVPN.OVProgressFlags");
}

TEST_F(TunnelServiceProcess, ServesUnderSocketActivation) {
  EXPECT_EQ(stopService(SIGTERM), 0);
  std::filesystem::remove(socket());
  auto command = serviceCommand();
  // The activator listens and hands the socket over; the service takes everything else from
  // its options.
  std::vector<std::string> activated = {"ip",
                                        "netns",
                                        "exec",
                                        clientNetns_,
                                        "systemd-socket-activate",
                                        "-l",
                                        socket(),
                                        TESK_SERVICE_BINARY};
  for (std::size_t i = 8; i < command.size(); ++i) {
    if (command[i] == "--socket") {
      ++i;
      continue;
    }
    activated.push_back(command[i]);
  }
  startService(activated);
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000009")));
  EXPECT_EQ(waitForStatus(id, connected), connected);
  // SIGTERM while connected: the tunnel is stopped cleanly before the service exits with 0.
  EXPECT_EQ(stopService(SIGTERM), 0);
  EXPECT_EQ(networkDump(), baseline_);
}

// The shipped units, pointed at the built executable, pass systemd's own checks.
TEST(TunnelServiceUnits, SystemdAcceptsThem) {
  if (shell("command -v systemd-analyze >/dev/null") != 0)
    TESK_PREREQUISITE_MISSING() << "no systemd-analyze";
  const auto folder =
      std::filesystem::temp_directory_path() / ("tesk-units-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(TESK_SYSTEMD_UNITS)) {
    std::string text = readText(entry.path());
    const std::string installed = "/usr/libexec/brenn.teskvpn/TeskVPNMacPacketTunnel";
    for (auto at = text.find(installed); at != std::string::npos; at = text.find(installed)) {
      text.replace(at, installed.size(), TESK_SERVICE_BINARY);
    }
    std::ofstream(folder / entry.path().filename()) << text;
    names += " " + entry.path().filename().string();
  }
  EXPECT_NE(names.find("teskvpn-tunnel.socket"), std::string::npos);
  const std::string output =
      testing::runShell("cd " + folder.string() + " && systemd-analyze verify --man=no" + names +
                        " 2>&1; echo rc=$?");
  EXPECT_EQ(output, "rc=0\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tesk::testing
