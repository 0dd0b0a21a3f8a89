// The netlink path monitor against real interfaces in a network namespace of the test's own.
//
// A namespace has no sysfs of its own (/sys/class/net shows the namespace that mounted it), and
// inside one there is no physical Ethernet device to add. So the monitor reads interface kinds
// from a fake sysfs tree in which one end of a veth pair is described as a device-backed
// Ethernet card, while links, addresses and routes come from the kernel over real netlink. A
// second veth pair has no entry and stands for the machine's virtual interfaces. (veth because
// it needs no kernel module beyond what network namespaces already use; dummy may be missing.)
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "Testing/FakeSysfsTree.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk::platform {
namespace {

// Reports in arrival order, waited for with a time limit.
class Reports {
 public:
  void push(const NetworkPath& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  // The first report that satisfies `wanted`, dropping the ones before it; none after 10 s.
  template <class Predicate>
  std::optional<NetworkPath> waitFor(Predicate wanted) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (!paths_.empty()) {
        NetworkPath path = paths_.front();
        paths_.pop_front();
        if (wanted(path)) return path;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<NetworkPath> paths_;
};

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(NetlinkPathMonitor, FollowsAWiredInterfaceInAFreshNamespace) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to make a network namespace";
  if (!run("ip -V")) TESK_PREREQUISITE_MISSING() << "needs iproute2";

  testing::FakeSysfsTree sysfs;
  sysfs.addInterface("teskwired0", 1, "", true);  // presented as a physical Ethernet card
  // The veth pair gets no entry: read as "other", like the machine's own veth would be.

  // Everything runs on a thread of its own that alone enters the new namespace; the monitor's
  // thread, started from it, inherits it; the namespace goes away with both.
  std::string failure;
  std::vector<std::string> steps;
  std::thread worker([&] {
    auto fail = [&](const std::string& why) { failure = why; };
    if (::unshare(CLONE_NEWNET) != 0) return fail("unshare failed");
    Reports reports;
    NetlinkPathMonitor monitor(sysfs.root());
    monitor.start("tesk-path-test", [&](const NetworkPath& path) { reports.push(path); });

    auto first = reports.waitFor([](const NetworkPath&) { return true; });
    if (!first || first->satisfied)
      return fail("first report: " + (first ? describe(*first) : "none"));
    steps.push_back(describe(*first));

    // A veth pair, up, with an address and a route: not a physical path.
    if (!run("ip link add teskv0 type veth peer name teskv1") ||
        !run("ip addr add 198.51.100.1/24 dev teskv0") || !run("ip link set teskv1 up") ||
        !run("ip link set teskv0 up")) {
      return fail("veth set-up failed");
    }
    // The wired interface: up with carrier, with an address (whose prefix route goes through
    // it).
    if (!run("ip link add teskwired0 type veth peer name teskwired1") ||
        !run("ip link set teskwired1 up") || !run("ip addr add 192.0.2.10/24 dev teskwired0") ||
        !run("ip link set teskwired0 up")) {
      return fail("wired set-up failed");
    }
    auto up = reports.waitFor([](const NetworkPath& p) { return p.satisfied; });
    if (!up) return fail("never satisfied");
    steps.push_back(describe(*up));

    if (!run("ip link set teskwired0 down")) return fail("link down failed");
    auto down = reports.waitFor([](const NetworkPath& p) { return !p.satisfied; });
    if (!down) return fail("never unsatisfied again");
    steps.push_back(describe(*down));
    monitor.cancel();
  });
  worker.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(steps,
            (std::vector<std::string>{"unsatisfied []", "satisfied [wired]", "unsatisfied []"}));
}

TEST(NetlinkPathMonitor, CancelFromInsideTheReportAndDestroyRightAfter) {
  auto monitor = std::make_unique<NetlinkPathMonitor>();
  std::mutex mutex;
  std::condition_variable reported;
  int reports = 0;
  monitor->start("tesk-path-test", [&](const NetworkPath&) {
    monitor->cancel();
    std::lock_guard lock(mutex);
    ++reports;
    reported.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return reports > 0; }));
  }
  monitor.reset();
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace tesk::platform
