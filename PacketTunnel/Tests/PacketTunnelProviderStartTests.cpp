// A tunnel's start, traffic and stop, and the codes a failed start or an engine's end carry.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "PacketTunnelProviderFixture.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

TEST_F(PacketTunnelProviderTest, RefusesAWrongConfigurationAndUnreadableOptionsBuildingNothing) {
  struct Case {
    const char* name;
    bool includeAll, excludeLocal;
    std::optional<OVStartOptions::Dictionary> options;
    std::int64_t code;
  };
  OVStartOptions::Dictionary tampered = options();
  tampered.insert_or_assign(std::string(OVStartOptions::key), std::string("text, not data"));
  const Case cases[] = {
      {"include all networks off", false, false, options(), 8},
      {"exclude local networks on", true, true, options(), 8},
      {"no options", true, false, std::nullopt, 5},
      {"material as text", true, false, tampered, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_.includeAllNetworks = c.includeAll;
    configuration_.excludeLocalNetworks = c.excludeLocal;
    auto p = provider();
    const auto error = start(p, c.options);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, PlatformError("TeskVPNMacPacketTunnel.OVFailure", c.code));
    EXPECT_FALSE(p->holdsRuntime());
    EXPECT_FALSE(engine_);
    EXPECT_EQ(paths_.created(), 0);
  }
}

TEST_F(PacketTunnelProviderTest, RunsATunnelAnswersItsTrafficAndStopsIt) {
  std::mutex linesMutex;
  std::string logged;
  LogCaptureSink sink([&](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    logged += line.message + "\n";
  });
  auto p = provider();
  ASSERT_FALSE(start(p));
  ASSERT_TRUE(network_.appliedSettings());
  EXPECT_EQ(network_.appliedSettings()->serverPort, 443);
  EXPECT_EQ(network_.appliedSettings()->resolvers,
            (std::vector<std::string>{"10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(network_.appliedDevice()->name, "teskvpn0");
  EXPECT_EQ(paths_.labels(), std::vector<std::string>{"brenn.teskvpn.ov.path"});

  auto ask = [&](const std::string& id) {
    return testing::runAsync(io_, p->handleAppMessage(*OVTrafficSnapshot::request(id)));
  };
  const auto reply = ask(attempt);
  ASSERT_TRUE(reply);
  const auto snapshot = OVTrafficSnapshot::decode(*reply, attempt);
  ASSERT_TRUE(snapshot);
  // The path's drop counters travel with the bytes, named by where they were counted.
  EXPECT_EQ(
      snapshot->drops,
      (std::map<std::string, std::uint64_t>{
          {"bridge.runtDrops", 0}, {"engine.TUN_CONGESTION_DROP", 4}, {"flow.deviceDrops", 9}}));
  EXPECT_FALSE(ask("00000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(testing::runAsync(io_, p->handleAppMessage("{}")));

  // A second start while the tunnel runs is refused and changes nothing.
  EXPECT_EQ(start(p), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8));
  EXPECT_TRUE(network_.appliedSettings());

  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  EXPECT_FALSE(p->holdsRuntime());
  EXPECT_FALSE(network_.appliedSettings());
  EXPECT_TRUE(flow_->closed());
  EXPECT_EQ(paths_.active(), 0);
  EXPECT_TRUE(host_->cancels.empty());
  EXPECT_FALSE(ask(attempt));
  // Nothing of the material reaches the log.
  std::lock_guard lock(linesMutex);
  EXPECT_NE(logged.find("System stop callback reason=1"), std::string::npos);
  EXPECT_EQ(logged.find(testing::allocation::ticket(7)), std::string::npos);
  EXPECT_EQ(logged.find("tesktcp-"), std::string::npos);
}

// The network readies its apply (it forks a process for the leak blocking) before the engine
// exists, so that no thread of the connect runs at the fork, and what the apply did not take is
// given up once the start has ended, whichever way; a refused start readies nothing.
TEST_F(PacketTunnelProviderTest, TheNetworkIsPreparedBeforeTheEngineAndReleasedWhenTheStartEnds) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    bool includeAll;
    testing::ScriptedOVEngine::Script script;
    Calls calls;
  };
  const Case cases[] = {
      // Once connected, the leak blocking is looked at once (the watch's first look).
      {"connected", true, script_, Calls{"prepare", "apply teskvpn0", "reinstall", "release"}},
      {"engine failed before the settings", true,
       [](Session& s) {
         s.event(OVEngineEvent::connecting);
         throw OVFailure::nativeEngine(5);
       },
       Calls{"prepare", "release"}},
      {"refused", false, script_, Calls{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto since = [before = network_.fake.calls().size()](const Calls& calls) {
      return Calls(calls.begin() + static_cast<std::ptrdiff_t>(std::min(before, calls.size())),
                   calls.end());
    };
    networkAtEngine_.clear();
    configuration_.includeAllNetworks = c.includeAll;
    script_ = c.script;
    auto p = provider();
    start(p);
    EXPECT_EQ(since(network_.fake.calls()), c.calls);
    if (!c.calls.empty()) {
      EXPECT_EQ(since(networkAtEngine_), Calls{"prepare"});
    }
    if (p->holdsRuntime()) testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  }
}

TEST_F(PacketTunnelProviderTest, AFailedStartCarriesItsCodeOverBothMasks) {
  script_ = [](Session& s) {
    s.event(OVEngineEvent::connecting);
    throw OVFailure::nativeEngine(5);
  };
  auto p = provider();
  auto o = options(std::nullopt);  // no attempt id: the errors carry the empty one
  const auto error = start(p, o);
  ASSERT_TRUE(error);
  const PlatformError expected("TeskVPN.OVProvider", 1005, std::string(""),
                               PlatformError("TeskVPN.OVProgressFlags", 0x15, std::nullopt,
                                             PlatformError("TeskVPN.OVErrorFlags", 0x40)));
  EXPECT_EQ(*error, expected);
  EXPECT_FALSE(p->holdsRuntime());
  EXPECT_EQ(paths_.active(), 0);
}

// The network layer's refusal decides the start's code, one per cause, and travels under the
// engine's masks with its step and errno. The engine, given no descriptor, either fails (native
// code 7) or ends as stopped, whichever it sees first: neither changes the code.
TEST_F(PacketTunnelProviderTest, ANetworkStepFailureGivesOneCodePerCauseWhateverTheEngineDoes) {
  using platform::TunnelNetworkError;
  using platform::TunnelNetworkStep;
  struct Case {
    const char* name;
    TunnelNetworkError error;
    std::int64_t code;
  };
  const Case cases[] = {
      {"another program's route", TunnelNetworkError(TunnelNetworkStep::routes, EEXIST), 5101},
      {"another program's nftables table",
       TunnelNetworkError(TunnelNetworkStep::packetFilter, EPERM), 5102},
      {"an earlier run's state not undone", TunnelNetworkError(TunnelNetworkStep::journal, EEXIST),
       5103},
      {"an undo that failed", TunnelNetworkError(TunnelNetworkStep::removal, EBUSY), 5103},
      {"another process's live tunnel",
       TunnelNetworkError(TunnelNetworkStep::removal, TunnelNetworkError::inUseElsewhere), 5104},
      {"any other step", TunnelNetworkError(TunnelNetworkStep::resolvers, EACCES), 5010},
  };
  for (const Case& c : cases) {
    for (const bool engineFails : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (engineFails ? ", engine fails" : ", engine stops"));
      script_ = [engineFails](Session& s) {
        if (s.establish(validPlan) >= 0) return;
        if (engineFails) throw OVFailure::nativeEngine(7);
        s.waitForStop();
      };
      network_.fake.failNextApply(c.error);
      auto p = provider();
      const auto error = start(p);
      ASSERT_TRUE(error);
      const PlatformError expected(
          "TeskVPN.OVProvider", c.code, std::string(attempt),
          PlatformError("TeskVPN.OVProgressFlags", 0x15, std::nullopt,
                        PlatformError("TeskVPN.OVErrorFlags", 0x40, std::nullopt, c.error)));
      EXPECT_EQ(*error, expected);
      EXPECT_FALSE(p->holdsRuntime());
    }
  }
}

TEST_F(PacketTunnelProviderTest, AnEngineEndAfterConnectingCancelsWithItsStopCode) {
  struct Case {
    std::optional<std::int64_t> native;
    std::int64_t code;
  };
  for (const Case c : {Case{7, 1007}, Case{std::nullopt, 0}}) {
    SCOPED_TRACE(c.code);
    host_->cancels.clear();
    script_ = [native = c.native](Session& s) {
      if (s.establish(validPlan) < 0) return;
      s.event(OVEngineEvent::connected);
      std::this_thread::sleep_for(50ms);
      if (native) throw OVFailure::nativeEngine(*native);
    };
    auto p = provider();
    ASSERT_FALSE(start(p));
    ASSERT_TRUE(runUntil([&] { return !host_->cancels.empty(); }));
    EXPECT_EQ(host_->cancels.front(), PlatformError("TeskVPN.OVProvider", c.code, attempt));
    testing::runAsync(io_, p->stopTunnel(TunnelStopReason::providerFailed));
    EXPECT_FALSE(p->holdsRuntime());
  }
}

}  // namespace
}  // namespace tesk::testing
