// A packet tunnel provider over a scripted engine, a fake network, flow and path monitor, for the
// provider's tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskPacketTunnel/provider/PacketTunnelProvider.hpp"
#include "Testing/FakePacketFilterWatch.hpp"
#include "Testing/FakePacketFlow.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/FakeTunnelNetwork.hpp"
#include "Testing/ScriptedOVEngine.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {

using namespace std::chrono_literals;
using Session = testing::ScriptedOVEngine::Session;
using platform::InterfaceKind;

const std::string validPlan =
    R"({"addresses":[{"address":"10.8.0.6","prefix":24}],"dnsServers":["10.8.0.1","10.8.0.2"],)"
    R"("excludedRoutes":[],"includedRoutes":[{"address":"0.0.0.0","prefix":0}],)"
    R"("mtu":1500,"remoteAddress":"203.0.113.7"})";
// This is the default attempt id given by options(), and tests expect their errors to carry it.
const std::string attempt = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The host side: records what the provider asks of it.
struct RecordingHost : TunnelProviderHost {
  // Every cancel is kept in order, including one without an error, so tests can check both the
  // count and the first entry.
  void cancelTunnel(std::optional<PlatformError> error) override { cancels.push_back(error); }
  void setReasserting(bool on) override { reasserting.push_back(on); }
  std::vector<std::optional<PlatformError>> cancels;
  std::vector<bool> reasserting;
};

// The fake network whose next `failures` removals fail.
struct StubbornNetwork : platform::TunnelNetwork {
  void apply(const platform::TunnelNetworkSettings& settings,
             const platform::TunnelDevice& device) override {
    fake.apply(settings, device);
  }
  void remove() override {
    // While failures is above zero, each removal uses up one failure and throws before the fake
    // removes anything, so the settings stay applied. For example, with failures = 2 the run's
    // cleanup and the stop's retry both fail, and the third removal succeeds.
    if (failures > 0) {
      --failures;
      throw platform::TunnelNetworkError(platform::TunnelNetworkStep::removal, EIO);
    }
    fake.remove();
  }
  platform::TunnelUndoReport restoreAtStartup() override { return fake.restoreAtStartup(); }
  bool reinstallLeakBlocking() override { return fake.reinstallLeakBlocking(); }
  std::shared_ptr<void> prepare() override { return fake.prepare(); }
  auto appliedSettings() const { return fake.appliedSettings(); }
  auto appliedDevice() const { return fake.appliedDevice(); }
  testing::FakeTunnelNetwork fake;
  int failures = 0;
};

class PacketTunnelProviderTest : public ::testing::Test {
 protected:
  PacketTunnelProviderTest();

  std::shared_ptr<PacketTunnelProvider> provider();

  PacketTunnelProvider::Dependencies dependencies();

  static OVStartOptions::Dictionary options(std::optional<std::string> attemptID = attempt);

  // Runs the provider's start to its end; its failure, if any.
  std::optional<PlatformError> start(const std::shared_ptr<PacketTunnelProvider>& p,
                                     std::optional<OVStartOptions::Dictionary> o = options());

  // The limit defaults to 10 s; it returns the condition's final value so callers can assert on
  // it.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

  asio::io_context io_;
  std::shared_ptr<RecordingHost> host_;
  platform::TunnelConfiguration configuration_;
  StubbornNetwork network_;
  testing::FakePathMonitor paths_;
  testing::FakePacketFilterWatch filterWatch_;
  // The default script reports connecting, establishes validPlan, gives up if that returns a
  // negative value, reports connected, then blocks until stopped. It is read when the engine is
  // made, so tests replace it before starting.
  testing::ScriptedOVEngine::Script script_ = [](Session& s) {
    s.event(OVEngineEvent::connecting);
    if (s.establish(validPlan) < 0) return;
    s.event(OVEngineEvent::connected);
    s.waitForStop();
  };
  std::shared_ptr<testing::ScriptedOVEngine> engine_;
  std::vector<std::string> networkAtEngine_;  // the network's calls when the engine was made
  std::shared_ptr<testing::FakePacketFlow> flow_;
  // This stays null unless a test installs a clock before calling provider().
  std::unique_ptr<VirtualClock> clock_;
  std::vector<std::string> probes_;
  // The DNS health tests switch this to noResponse to make every check fail.
  OVDNSOutcome outcome_ = OVDNSOutcome::healthy;
};

}  // namespace tesk::testing
