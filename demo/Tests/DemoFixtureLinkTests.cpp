// The fixture's client link as the demo app finds it: usable the moment "ovpn-fixture up" has
// returned, since the app's start-up check takes the first look at the network as its answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "Testing/FakeSysfsTree.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk::demo {
namespace {

// Runs a shell command; its standard output and standard error, and its exit status.
std::string shell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  status = ::pclose(pipe);
  return out;
}

std::optional<std::string> unavailableReason() {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  int status = 0;
  shell("command -v openvpn && command -v ip", status);
  if (status != 0) return "needs openvpn and iproute2";
  return std::nullopt;
}

// The path seen from inside network namespace `netns`, read on a thread that joins it (the
// test's own threads stay where they are). Empty text on success, else what went wrong.
std::string pathInNamespace(const std::string& netns, const std::string& sysfsRoot,
                            platform::NetworkPath& path) {
  std::string failure;
  std::thread reader([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = "no namespace " + netns;
      return;
    }
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!joined) {
      failure = "setns failed";
      return;
    }
    try {
      path = platform::NetlinkPathMonitor::currentPath(sysfsRoot);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  reader.join();
  return failure;
}

// The carrier of a fresh veth pair comes up a moment after both ends are set up; a fixture that
// returned before then left the client with no usable path at first. Several rounds, since how
// long the carrier takes varies from one start to the next.
TEST(DemoFixtureLink, ClientLinkIsUsableWhenUpReturns) {
  if (const auto reason = unavailableReason()) TESK_PREREQUISITE_MISSING() << *reason;
  const std::string name = "dl" + std::to_string(::getpid() % 100000);
  const std::string script = std::string("'") + TESK_OVPN_FIXTURE + "'";
  // The demo's sysfs view: the client's end of the veth pair as a wired Ethernet card.
  testing::FakeSysfsTree sysfs;
  sysfs.addInterface(name + "-vc", 1, "", true);
  for (int round = 0; round < 6; ++round) {
    int status = 0;
    const std::string out = shell(script + " up --name " + name + " --ttl 120", status);
    ASSERT_EQ(status, 0) << out;
    platform::NetworkPath path;
    const std::string failure = pathInNamespace(name + "-cli", sysfs.root(), path);
    int downStatus = 0;
    shell(script + " down --name " + name, downStatus);
    ASSERT_EQ(failure, "") << "round " << round;
    EXPECT_TRUE(path.satisfied) << "round " << round << ": " << platform::describe(path);
    EXPECT_TRUE(path.uses(platform::InterfaceKind::wiredEthernet)) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tesk::demo
