// Start-up readiness on the real rtnetlink path monitor, inside a network namespace made by the
// test (needs root; skips itself otherwise).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TeskCore/membership/StartupPreparation.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceKind;
using platform::NetworkPath;
using State = StartupPreparation::State;

// A fresh network namespace holding a veth pair: "eth0" presents itself as wired Ethernet through
// a sysfs tree of the test's own (a namespace has no sysfs of its own), "peer0" stays other.
class ReadinessNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to make a network namespace";
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) {
      TESK_PREREQUISITE_MISSING() << "needs iproute2";
    }
    name_ = "tesk-ready-" + std::to_string(::getpid());
    ::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    ASSERT_EQ(sh("ip netns add " + name_), 0);
    created_ = true;
    ASSERT_EQ(ip("link add eth0 type veth peer name peer0"), 0);
    ASSERT_EQ(ip("link set peer0 up"), 0);

    sysfs_ =
        std::filesystem::temp_directory_path() / ("tesk-ready-sysfs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(sysfs_ / "eth0" / "device");
    std::ofstream(sysfs_ / "eth0" / "type") << "1\n";
  }

  void TearDown() override {
    if (created_) ::system(("ip netns del " + name_).c_str());
    std::error_code ignored;
    if (!sysfs_.empty()) std::filesystem::remove_all(sysfs_, ignored);
  }

  static int sh(const std::string& command) { return std::system(command.c_str()); }
  int ip(const std::string& args) { return sh("ip -n " + name_ + " " + args); }

  void bringWiredUp() {
    ASSERT_EQ(ip("link set eth0 up"), 0);
    ASSERT_EQ(ip("addr add 10.77.0.2/24 dev eth0"), 0);
    ASSERT_EQ(ip("route add default via 10.77.0.1 dev eth0"), 0);
  }

  // Runs `body` on a thread that has entered the namespace; threads it starts (the monitor's
  // own) are in the namespace too.
  void inNamespace(const std::function<void()>& body) {
    std::string failure;
    std::thread thread([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failure = "cannot enter the namespace";
        return;
      }
      ::close(fd);
      body();
    });
    thread.join();
    ASSERT_TRUE(failure.empty()) << failure;
  }

  std::string name_;
  bool created_ = false;
  std::filesystem::path sysfs_;
};

// Collects a monitor's reports across threads.
class Reports {
 public:
  void add(const NetworkPath& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  // The next report, or none after `limit`.
  std::optional<NetworkPath> next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !paths_.empty(); })) return std::nullopt;
    NetworkPath path = paths_.front();
    paths_.pop_front();
    return path;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<NetworkPath> paths_;
};

TEST_F(ReadinessNamespaceTest, MonitorReportsUnsatisfiedThenWiredThenUnsatisfied) {
  inNamespace([&] {
    Reports reports;
    platform::NetlinkPathMonitor monitor(sysfs_.string());
    monitor.start("tesk-test-path", [&](const NetworkPath& path) { reports.add(path); });
    auto first = reports.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->satisfied);

    bringWiredUp();
    std::optional<NetworkPath> up;
    while (auto report = reports.next()) {
      if (report->satisfied) {
        up = report;
        break;
      }
    }
    ASSERT_TRUE(up) << "no satisfied report after the wired interface came up";
    EXPECT_EQ(up->kinds, std::set<InterfaceKind>{InterfaceKind::wiredEthernet});

    ASSERT_EQ(ip("link set eth0 down"), 0);
    std::optional<NetworkPath> down;
    while (auto report = reports.next()) {
      if (!report->satisfied) {
        down = report;
        break;
      }
    }
    ASSERT_TRUE(down) << "no unsatisfied report after the interface went down";
    monitor.cancel();
  });
}

TEST_F(ReadinessNamespaceTest, OnlyTheFirstReportDecidesUntilTheRetry) {
  inNamespace([&] {
    asio::io_context io;
    auto preparation = StartupPreparation::make(
        io.get_executor(), platform::NetlinkPathMonitor::factory(sysfs_.string()));
    auto runUntil = [&](auto done, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      io.restart();
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(10ms);
        if (io.stopped()) io.restart();
      }
    };

    preparation->start();
    runUntil([&] { return preparation->currentState() != State::checking; }, 5s);
    EXPECT_EQ(preparation->currentState(), State::offline);

    // The network comes back: the ended check does not notice, the user's retry does.
    bringWiredUp();
    runUntil([] { return false; }, 500ms);
    EXPECT_EQ(preparation->currentState(), State::offline);
    preparation->start();
    runUntil([&] { return preparation->currentState() != State::checking; }, 5s);
    EXPECT_EQ(preparation->currentState(), State::ready);

    // Ready is final.
    ASSERT_EQ(ip("link set eth0 down"), 0);
    preparation->start();
    runUntil([] { return false; }, 300ms);
    EXPECT_EQ(preparation->currentState(), State::ready);
  });
}

}  // namespace
}  // namespace tesk
