// The tunnel network layer's undo on the real kernel: the state as before after a remove, a
// failure half-way or a kill, and only what is ours removed, by a live tunnel's lock or a journal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "LinuxTunnelNetworkNamespaceFixture.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;

TEST_F(TunnelNetworkNamespaceTest, StateIsAsBeforeAfterRemoveAndAfterAFailureHalfWay) {
  const std::string before = snapshot();
  ASSERT_EQ(inside([&] {
              auto flow = TunPacketFlow::open();
              auto net = network();
              net->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
              net->remove();
              flow->close();
              return std::string();
            }),
            "");
  EXPECT_EQ(snapshot(), before);

  // New devices come without IPv6: the IPv6 address fails after the IPv4 one went in.
  ASSERT_TRUE(TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                                        " sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
  const std::string failure = inside([&]() -> std::string {
    auto flow = TunPacketFlow::open();
    try {
      network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
      return "applied";
    } catch (const TunnelNetworkError& error) {
      if (error.step() != TunnelNetworkStep::addresses) {
        return std::string("failed at ") + nameOf(error.step());
      }
    }
    // Our state is gone while the device still exists.
    const std::string left = TunnelTestNamespaces::output("ip addr show dev " + flow->deviceName());
    if (left.find("10.8.0.2") != std::string::npos) return "IPv4 address left behind";
    flow->close();
    return "";
  });
  EXPECT_EQ(failure, "");
  TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                            " sysctl -qw net.ipv6.conf.default.disable_ipv6=0");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TunnelNetworkNamespaceTest, StartupRestoreAfterAKillAtEachApplyStep) {
  // resolv.conf as a link this time: it must come back as the same link.
  fs::remove(resolvConf());
  fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolvConf());
  const std::string before = snapshot();
  const std::string insidePath = "/run/netns/" + namespaces_->inside();
  for (TunnelNetworkStep step :
       {TunnelNetworkStep::journal, TunnelNetworkStep::link, TunnelNetworkStep::addresses,
        TunnelNetworkStep::linkUp, TunnelNetworkStep::serverRoute, TunnelNetworkStep::packetFilter,
        TunnelNetworkStep::routes, TunnelNetworkStep::resolvers}) {
    SCOPED_TRACE(nameOf(step));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(insidePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
      try {
        auto flow = TunPacketFlow::open();
        auto net = network();
        net->setStepObserver([step](TunnelNetworkStep done) {
          if (done == step) ::raise(SIGKILL);
        });
        net->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    if (step == TunnelNetworkStep::resolvers) {
      EXPECT_NE(snapshot(), before);  // the dead process left its state behind
    }
    ASSERT_EQ(inside([&] {
                network()->restoreAtStartup();
                return std::string();
              }),
              "");
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(root_ / "state" / TunnelStateJournal::fileName));
  }
}

TEST_F(TunnelNetworkNamespaceTest, AHalfHeldByAnotherDeviceFailsTheApplyAndLeavesNothingOfOurs) {
  // Another program's device holds one of our halves, as another VPN would.
  ASSERT_TRUE(namespaces_->insideIp("link add other type veth peer name other-peer"));
  // No link-local addresses: their duplicate detection settling would change the snapshot.
  for (const char* name : {"other", "other-peer"}) {
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " addrgenmode none"));
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " up"));
  }
  for (const std::string held : {"0.0.0.0/1", "::/1"}) {
    SCOPED_TRACE(held);
    const std::string family = held.find(':') == std::string::npos ? "" : "-6 ";
    ASSERT_TRUE(namespaces_->insideIp(family + "route add " + held + " dev other"));
    const std::string before = snapshot();
    const std::string failure = inside([&]() -> std::string {
      auto flow = TunPacketFlow::open();
      std::string problem;
      try {
        network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
        problem = "applied while " + held + " leaves through another device";
      } catch (const TunnelNetworkError& error) {
        if (error.step() != TunnelNetworkStep::routes || error.errorNumber() != EEXIST) {
          problem = std::string("failed at ") + nameOf(error.step()) + " errno " +
                    std::to_string(error.errorNumber());
        }
      }
      flow->close();
      return problem;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(snapshot(), before);  // the other route stays, nothing of ours is left
    EXPECT_FALSE(fs::exists(root_ / "state" / TunnelStateJournal::fileName));
    ASSERT_TRUE(namespaces_->insideIp(family + "route del " + held + " dev other"));
  }
}

// Another program's routes beside ours or over ours, made while a tunnel is up (then it stops)
// or before the service, killed, restores at its next start. Undoing deletes only routes that are
// still ours, by everything that makes them ours (type, table, protocol, metric, device and
// gateway): the kernel's IPv6 delete compares no route type, and neither family compares the
// metric unless told, so a delete by destination and protocol alone takes the first route that
// fits. A route of ours that the other program replaced is left to it, and the restore says so.
TEST_F(TunnelNetworkNamespaceTest, UndoDeletesOnlyOurRoutesAndLeavesAnotherProgramsInPlace) {
  ASSERT_TRUE(namespaces_->insideIp("link add other type veth peer name other-peer"));
  for (const char* name : {"other", "other-peer"}) {
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " addrgenmode none"));
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " up"));
  }
  struct Case {
    const char* name;
    // The tunnel carries only IPv6 (so IPv4 gets our unreachable halves) or only IPv4.
    bool ipv6Tunnel;
    std::vector<std::string> other;     // what the other program does (ip arguments)
    std::vector<std::string> theirs;    // deletes of its routes: each must still find its route
    std::vector<std::string> replaced;  // our routes it replaced, as the restore reports them
  };
  const Case cases[] = {
      {"IPv6: a route beside our unreachable half, at a lower metric",
       false,
       {"-6 route add ::/1 dev other proto static metric 100"},
       {"-6 route del ::/1 dev other proto static metric 100"},
       {}},
      {"IPv6: our unreachable half replaced",
       false,
       {"-6 route replace 8000::/1 dev other proto static"},
       {"-6 route del 8000::/1 dev other proto static metric 1024"},
       {"8000::/1"}},
      {"IPv6: our server route gone, another one at another metric",
       true,
       {"-6 route del 2001:db8:ff::7/128 via 2001:db8:1::1 dev eth0 proto 84 metric 1024",
        "-6 route add 2001:db8:ff::7/128 via 2001:db8:1::1 dev eth0 proto static metric 50"},
       {"-6 route del 2001:db8:ff::7/128 via 2001:db8:1::1 dev eth0 proto static metric 50"},
       {}},
      {"IPv4: our unreachable half gone, another one at another metric",
       true,
       {"route del unreachable 0.0.0.0/1 proto 84 metric 0",
        "route add unreachable 0.0.0.0/1 proto static metric 100"},
       {"route del unreachable 0.0.0.0/1 proto static metric 100"},
       {}},
      {"IPv4: our unreachable half replaced",
       true,
       {"route replace 128.0.0.0/1 dev other proto static"},
       {"route del 128.0.0.0/1 dev other proto static"},
       {"128.0.0.0/1"}},
      {"IPv4: our server route gone, another one at another metric",
       false,
       {"route del 198.51.100.7/32 via 192.0.2.1 dev eth0 proto 84",
        "route add 198.51.100.7/32 via 192.0.2.1 dev eth0 proto static metric 50"},
       {"route del 198.51.100.7/32 via 192.0.2.1 dev eth0 proto static metric 50"},
       {}},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restore ? ", restore after a kill" : ", stop"));
      TunnelNetworkSettings settings = plan(false);
      if (c.ipv6Tunnel) {
        settings.serverAddress = TunnelTestNamespaces::serverIPv6;
        settings.addresses = {{"fd00:8::2", 64}};
        settings.includedRoutes = {{"::", 0}};
        settings.resolvers = {"fd00:8::1"};
      }
      const std::string failure = inside([&]() -> std::string {
        auto flow = TunPacketFlow::open();
        auto net = network();
        net->apply(settings, {flow->deviceName(), flow->interfaceIndex()});
        for (const std::string& command : c.other) {
          if (!TunnelTestNamespaces::run("ip " + command)) return "set-up failed: ip " + command;
        }
        std::string problems;
        if (restore) {
          // Killed: the device goes with the process, the journal stays for the next start.
          net.reset();
          flow->close();
          const TunnelUndoReport report = network()->restoreAtStartup();
          if (report.replacedRoutes != c.replaced) problems += "replaced routes not reported; ";
        } else {
          net->remove();
          flow->close();
        }
        for (const std::string& command : c.theirs) {
          if (!TunnelTestNamespaces::run("ip " + command)) problems += "deleted: " + command + "; ";
        }
        return problems;
      });
      EXPECT_EQ(failure, "");
      EXPECT_EQ(snapshot(), before);  // nothing of ours left, theirs deleted only by the test
      EXPECT_FALSE(fs::exists(root_ / "state" / TunnelStateJournal::fileName));
      // Whatever a failed case left must not decide the next one.
      namespaces_->insideIp("route flush proto 84");
      namespaces_->insideIp("-6 route flush proto 84");
      fs::remove(root_ / "state" / TunnelStateJournal::fileName);
    }
  }
}

// A TUN device of ours lives only while its owner's descriptor is open: while one is in the
// namespace, a service and a restore are refused as by a live service, whatever became of the
// lock's file (a folder of the test's own stands for one deleted, or a /run of a restore's own).
// Another program's TUN devices refuse nothing: a live one of another name, and a persistent one
// of our name.
TEST_F(TunnelNetworkNamespaceTest, ALiveTunnelDeviceOfOursRefusesTheLockWhateverItsFileSays) {
  const fs::path run = root_ / "run";
  EXPECT_EQ(inside([&]() -> std::string {
              auto outcome = [&](bool service) -> std::string {
                fs::remove_all(run);
                const auto got = service ? NetworkStateLock::forService(0ms, run)
                                         : NetworkStateLock::forRestore(0ms, run);
                if (got) return "acquired";
                if (got.refusal == NetworkStateLock::Refusal::liveService) return "live service";
                return "refused: " + got.why;
              };
              std::string problems;
              auto expect = [&](const char* when, const std::string& wanted) {
                for (const bool service : {false, true}) {
                  const std::string got = outcome(service);
                  if (got != wanted) {
                    problems +=
                        std::string(when) + (service ? ", service: " : ", restore: ") + got + "; ";
                  }
                }
              };
              auto theirs = TunPacketFlow::open("tun%d");
              if (!TunnelTestNamespaces::run("ip tuntap add dev teskvpn9 mode tun vnet_hdr")) {
                return "set-up of the persistent device";
              }
              expect("another program's devices", "acquired");
              {
                auto ours = TunPacketFlow::open();
                expect("ours alive", "live service");
              }
              expect("ours closed", "acquired");
              TunnelTestNamespaces::run("ip link del teskvpn9");
              return problems;
            }),
            "");
}

// A journal outlives reboots, when names and indexes are handed out again: from one that names
// another program's route or device, only what carries our marks or lives on a device of ours
// is removed, and each thing removed is logged.
TEST_F(TunnelNetworkNamespaceTest, AJournalRemovesOnlyWhatIsOursAndLogsWhatItRemoves) {
  const fs::path journal = root_ / "state" / TunnelStateJournal::fileName;
  const std::string ns = "ip -n " + namespaces_->inside() + " ";
  const std::string defaultRoute = "route replace default via 192.0.2.1 dev eth0 proto ";
  const std::string original = TunnelTestNamespaces::output(ns + "route show default");
  struct Case {
    const char* name;
    std::string setUp;     // what the other program does (ip commands in the namespace)
    std::string device;    // the device the journal names with its addresses; none: a route
    std::string tearDown;  // ends the other program's state
  };
  const Case cases[] = {
      {"the default route made proto static (as systemd-networkd makes it)",
       ns + defaultRoute + "static", "", ns + defaultRoute + "boot"},
      {"another program's live TUN device", ns + "addr add 10.99.0.1/24 dev tun7", "tun7", ""},
      {"a persistent TUN device of our name",
       ns + "tuntap add dev teskvpn9 mode tun vnet_hdr && " + ns +
           "addr add 10.99.0.1/24 dev teskvpn9",
       "teskvpn9", ns + "link del teskvpn9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    std::mutex loggedLock;
    EXPECT_EQ(inside([&]() -> std::string {
                std::unique_ptr<TunPacketFlow> theirs;
                if (c.device == "tun7") theirs = TunPacketFlow::open("tun7");
                if (!TunnelTestNamespaces::run(c.setUp)) return "set-up";
                const std::string before = snapshot();
                {
                  // Killed while connected: the device goes with the process, the journal
                  // stays.
                  auto flow = TunPacketFlow::open();
                  network()->apply(plan(false), {flow->deviceName(), flow->interfaceIndex()});
                }
                std::ifstream in(journal);
                std::stringstream text;
                text << in.rdbuf();
                Json::Value written = JsonReader().parseObject(text.str()).raw();
                if (c.device.empty()) {
                  Json::Value route(Json::objectValue);
                  route["address"] = "0.0.0.0";
                  route["prefix"] = 0;
                  route["kind"] = "unicast";
                  route["gateway"] = "192.0.2.1";
                  route["index"] = static_cast<int>(::if_nametoindex("eth0"));
                  written["routes"].append(route);
                } else {
                  written["device"]["name"] = c.device;
                  written["device"]["index"] = static_cast<int>(::if_nametoindex(c.device.c_str()));
                  Json::Value address(Json::objectValue);
                  address["address"] = "10.99.0.1";
                  address["prefix"] = 24;
                  written["addresses"].append(address);
                }
                std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
                {
                  LogCaptureSink capture([&](const LogLine& line) {
                    std::lock_guard<std::mutex> guard(loggedLock);
                    logged.push_back(line.message);
                  });
                  network()->restoreAtStartup();
                }
                std::string problems;
                if (snapshot() != before) problems += "not as before:\n" + snapshot();
                if (!TunnelTestNamespaces::run(c.tearDown.empty() ? "true" : c.tearDown)) {
                  problems += "tear-down";
                }
                return problems;
              }),
              "");
    std::string text;
    for (const std::string& line : logged) text += line + "\n";
    // What the kill left of ours: the server's route, the unreachable IPv6 halves, the table.
    for (const char* removed : {"removed route 198.51.100.7/32", "removed route ::/1",
                                "removed route 8000::/1", "removed the leak-blocking table"}) {
      EXPECT_NE(text.find(removed), std::string::npos) << removed << " in:\n" << text;
    }
    for (const char* kept : {"removed route 0.0.0.0/0", "removed address 10.99.0.1"}) {
      EXPECT_EQ(text.find(kept), std::string::npos) << kept << " in:\n" << text;
    }
    EXPECT_FALSE(fs::exists(journal));
  }
  EXPECT_EQ(TunnelTestNamespaces::output(ns + "route show default"), original);
}

}  // namespace
}  // namespace tesk::platform
