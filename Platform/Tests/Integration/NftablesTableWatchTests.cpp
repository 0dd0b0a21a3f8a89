// The leak-blocking table's watch on the real kernel, and the table put back as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "LinuxTunnelNetworkNamespaceFixture.hpp"
#include "TeskPlatform/tunnel/NftablesTableWatch.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;

// The reports of one watch, in the order they came.
class Reports {
 public:
  PacketFilterWatch::Handler handler() {
    return [this](int error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error);
      arrived_.notify_all();
    };
  }
  // Waits for the first report; its error, or -1 when none came within `limit`.
  int first(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !errors_.empty(); })) return -1;
    return errors_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return errors_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int> errors_;
};

// Each watch is started just before the change it is to report, so that what it reports comes
// from that change and not from an earlier one still on its way.
TEST_F(TunnelNetworkNamespaceTest, ARemovedTableIsReportedAndPutBackAsItWasOrItsLossIsTheFailure) {
  const std::string listing = "nft list table inet teskvpn 2>/dev/null";
  const std::string theirs = (root_ / "theirs.nft").string();
  std::ofstream(theirs) << "add table inet teskvpn\n"
                           "add chain inet teskvpn theirs { type filter hook output priority 10; "
                           "policy accept; }\n";
  const std::string problems = inside([&]() -> std::string {
    std::string problems;
    auto note = [&](const std::string& problem) { problems += problem + "; "; };
    auto flow = TunPacketFlow::open();
    auto tunnel = network();
    if (tunnel->reinstallLeakBlocking()) note("put back with nothing applied");
    tunnel->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
    const std::string applied = TunnelTestNamespaces::output(listing);
    if (applied.empty()) return "our table did not go in";
    if (tunnel->reinstallLeakBlocking()) note("put back while in place");

    // A firewall reload: every table goes.
    {
      Reports reports;
      NftablesTableWatch watch;
      watch.start("test.nft", reports.handler());
      if (!TunnelTestNamespaces::run("nft flush ruleset")) return "nft flush ruleset failed";
      if (const int error = reports.first(); error != 0) {
        note("the flush reported " + std::to_string(error));
      }
      if (!tunnel->reinstallLeakBlocking()) note("not put back after the flush");
      if (TunnelTestNamespaces::output(listing) != applied) {
        note("put back otherwise: " + TunnelTestNamespaces::output(listing));
      }
      if (tunnel->reinstallLeakBlocking()) note("put back twice");
      // Cancelled, it reports nothing more: the next removal is seen only by the next watch.
      watch.cancel();
      const std::size_t before = reports.count();
      Reports next;
      NftablesTableWatch control;
      control.start("test.nft", next.handler());
      if (!TunnelTestNamespaces::run("nft delete table inet teskvpn")) return "delete failed";
      if (next.first() != 0) note("the deletion was not reported");
      if (reports.count() != before) note("a cancelled watch reported");
    }

    // Another program's table of our name where ours was: ours cannot go back beside it, and
    // theirs stays as it is.
    {
      Reports reports;
      NftablesTableWatch watch;
      watch.start("test.nft", reports.handler());
      if (!TunnelTestNamespaces::run("nft -f " + theirs)) return "their table could not be made";
      if (reports.first() != 0) note("their table was not reported");
      const std::string before = TunnelTestNamespaces::output(listing);
      try {
        tunnel->reinstallLeakBlocking();
        note("put back over another program's table");
      } catch (const TunnelNetworkError& error) {
        if (error.step() != TunnelNetworkStep::packetFilter || error.errorNumber() != EPERM) {
          note(std::string("failed at ") + nameOf(error.step()) + " errno " +
               std::to_string(error.errorNumber()));
        }
      }
      if (TunnelTestNamespaces::output(listing) != before) note("their table was changed");
    }
    tunnel->remove();
    if (TunnelTestNamespaces::output(listing).find("chain theirs") == std::string::npos) {
      note("the disconnect took their table");
    }
    TunnelTestNamespaces::run("nft delete table inet teskvpn");
    flow->close();
    return problems;
  });
  EXPECT_EQ(problems, "");
}

}  // namespace
}  // namespace tesk::platform
