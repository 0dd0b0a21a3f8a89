#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskPacketTunnel/host/TunnelHost.hpp"
#include "TeskPacketTunnel/provider/PacketTunnelProvider.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/OneShot.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakePacketFlow.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/FakeTunnelNetwork.hpp"
#include "Testing/ScriptedOVEngine.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using Session = testing::ScriptedOVEngine::Session;
using platform::InterfaceKind;

const std::string validPlan =
    R"({"addresses":[{"address":"10.8.0.6","prefix":24}],"dnsServers":["10.8.0.1","10.8.0.2"],)"
    R"("excludedRoutes":[],"includedRoutes":[{"address":"0.0.0.0","prefix":0}],)"
    R"("mtu":1500,"remoteAddress":"203.0.113.7"})";
const std::string attempt = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The host side: records what the provider asks of it.
struct RecordingHost : TunnelProviderHost {
  void cancelTunnel(std::optional<PlatformError> error) override { cancels.push_back(error); }
  void setReasserting(bool on) override { reasserting.push_back(on); }
  std::vector<std::optional<PlatformError>> cancels;
  std::vector<bool> reasserting;
};

// An engine whose run ends only when the test ends it, from the test's thread: the run's end is
// then queued on the provider's executor exactly where the test puts it. A stop ends it as
// stopped, as the real engine's does, unless the test ended it first.
struct HeldEngine : OVEngineDriver {
  Async<void> run(OVMaterial, std::shared_ptr<OVEngineHost>) override {
    running = true;
    co_await end.wait();
  }
  void stop() override { end.fail(std::make_exception_ptr(CancellationError())); }
  OneShot<bool> end;
  std::atomic<bool> running{false};
};

// The fake network whose next `failures` removals fail.
struct StubbornNetwork : platform::TunnelNetwork {
  void apply(const platform::TunnelNetworkSettings& settings,
             const platform::TunnelDevice& device) override {
    fake.apply(settings, device);
  }
  void remove() override {
    if (failures > 0) {
      --failures;
      throw platform::TunnelNetworkError(platform::TunnelNetworkStep::removal, EIO);
    }
    fake.remove();
  }
  platform::TunnelUndoReport restoreAtStartup() override { return fake.restoreAtStartup(); }
  std::shared_ptr<void> prepare() override { return fake.prepare(); }
  auto appliedSettings() const { return fake.appliedSettings(); }
  auto appliedDevice() const { return fake.appliedDevice(); }
  testing::FakeTunnelNetwork fake;
  int failures = 0;
};

class PacketTunnelProviderTest : public ::testing::Test {
 protected:
  PacketTunnelProviderTest() {
    host_ = std::make_shared<RecordingHost>();
    configuration_.includeAllNetworks = true;
    configuration_.enabled = true;
    paths_.setCurrent(testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}));
  }

  std::shared_ptr<PacketTunnelProvider> provider() {
    return PacketTunnelProvider::make(TunnelProviderContext{configuration_, host_}, dependencies());
  }

  PacketTunnelProvider::Dependencies dependencies() {
    PacketTunnelProvider::Dependencies deps;
    deps.executor = io_.get_executor();
    deps.clock = clock_ ? static_cast<Clock*>(clock_.get()) : &SystemClock::shared();
    deps.makeEngine = [this] {
      networkAtEngine_ = network_.fake.calls();
      engine_ = std::make_shared<testing::ScriptedOVEngine>(script_);
      return PacketTunnelProvider::Engine{
          engine_, [] { return 0x15u; }, [] { return 0x40u; },
          [] {
            return std::map<std::string, std::uint64_t>{{"TUN_CONGESTION_DROP", 4}};
          }};
    };
    deps.openFlow = [this] {
      flow_ = std::make_shared<testing::FakePacketFlow>();
      flow_->drops = {{"deviceDrops", 9}};
      return flow_;
    };
    deps.network = &network_;
    deps.makePathMonitor = paths_.factory();
    deps.probe = [this](std::string device, std::string resolver, bool tcp,
                        double) -> Async<OVDNSOutcome> {
      probes_.push_back(device + " " + resolver + (tcp ? " tcp" : " udp"));
      co_return outcome_;
    };
    return deps;
  }

  static OVStartOptions::Dictionary options(std::optional<std::string> attemptID = attempt) {
    const std::string ticket = testing::allocation::ticket(7);
    const auto node =
        QualifiedOVNode::make("seoul-01", "198.51.100.1", 443, "seoul-01.vpn.example");
    const double now = OVMonotonicClock::now();
    const OVMaterial material = OVAdmissionParser::parse(
        testing::allocation::admissionReply("seoul-01", ticket), node, now, now);
    auto dictionary = OVStartOptions::encode(material);
    if (attemptID) dictionary.emplace("attemptID", *attemptID);
    return dictionary;
  }

  // Runs the provider's start to its end; its failure, if any.
  std::optional<PlatformError> start(const std::shared_ptr<PacketTunnelProvider>& p,
                                     std::optional<OVStartOptions::Dictionary> o = options()) {
    try {
      testing::runAsync(io_, p->startTunnel(std::move(o)));
    } catch (const PlatformError& error) {
      return error;
    }
    return std::nullopt;
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    return done();
  }

  asio::io_context io_;
  std::shared_ptr<RecordingHost> host_;
  platform::TunnelConfiguration configuration_;
  StubbornNetwork network_;
  testing::FakePathMonitor paths_;
  testing::ScriptedOVEngine::Script script_ = [](Session& s) {
    s.event(OVEngineEvent::connecting);
    if (s.establish(validPlan) < 0) return;
    s.event(OVEngineEvent::connected);
    s.waitForStop();
  };
  std::shared_ptr<testing::ScriptedOVEngine> engine_;
  std::vector<std::string> networkAtEngine_;  // the network's calls when the engine was made
  std::shared_ptr<testing::FakePacketFlow> flow_;
  std::unique_ptr<VirtualClock> clock_;
  std::vector<std::string> probes_;
  OVDNSOutcome outcome_ = OVDNSOutcome::healthy;
};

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
      {"connected", true, script_, Calls{"prepare", "apply teskvpn0", "release"}},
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

TEST_F(PacketTunnelProviderTest, APathChangeWhileConnectingEndsTheStartWith3001) {
  std::atomic<bool> establishing{false};
  script_ = [&](Session& s) {
    establishing = true;
    s.waitForStop();
  };
  auto p = provider();
  auto task = spawn(io_.get_executor(), p->startTunnel(options()));
  ASSERT_TRUE(runUntil([&] { return establishing.load() && paths_.active() == 1; }));
  paths_.report(
      testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
  ASSERT_TRUE(runUntil([&] { return task.done(); }));
  try {
    std::rethrow_exception(task.error());
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), 3001);
    EXPECT_EQ(error.attemptID(), attempt);
  }
  EXPECT_EQ(host_->reasserting, std::vector<bool>{true});
}

// A path change while connecting, after the settings went in: the path-change stop ends the
// tunnel, and so does the start. Whether the stop's cleanup works decides what is held after.
TEST_F(PacketTunnelProviderTest, APathChangeStopReleasesTheRuntimeUnlessItNeedsCleanup) {
  struct Case {
    const char* name;
    int failedRemovals;
    std::optional<PlatformError> cancel;  // none: the failed start alone reports the end
    PlatformError startError;             // code only
    bool held;
  };
  const Case cases[] = {
      {"cleanup works", 0, std::nullopt, PlatformError("TeskVPN.OVProvider", 3001), false},
      {"cleanup fails", 1, PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10),
       PlatformError("TeskVPN.OVProvider", 200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->cancels.clear();
    host_->reasserting.clear();
    paths_.setCurrent(testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}));
    std::atomic<bool> established{false};
    script_ = [&](Session& s) {
      s.event(OVEngineEvent::connecting);
      if (s.establish(validPlan) < 0) return;
      established = true;
      s.waitForStop();
    };
    auto p = provider();
    std::weak_ptr<PacketTunnelProvider> weak = p;
    auto task = spawn(io_.get_executor(), p->startTunnel(options()));
    ASSERT_TRUE(runUntil([&] { return established.load() && paths_.active() == 1; }));
    ASSERT_TRUE(network_.appliedSettings());
    network_.failures = c.failedRemovals;
    paths_.report(
        testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
    ASSERT_TRUE(runUntil([&] { return task.done() && (!c.cancel || !host_->cancels.empty()); }));
    testing::drain(io_);
    try {
      std::rethrow_exception(task.error());
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), c.startError.code());
      EXPECT_EQ(error.domain(), c.startError.domain());
    }
    if (c.cancel) {
      ASSERT_EQ(host_->cancels.size(), 1u);
      EXPECT_EQ(host_->cancels.front(), c.cancel);
      EXPECT_EQ(host_->reasserting, (std::vector<bool>{true, false}));
    } else {
      EXPECT_TRUE(host_->cancels.empty());
    }
    EXPECT_EQ(p->holdsRuntime(), c.held);
    if (c.held) {
      // Blocked: every start is refused until a system stop has finished the cleanup.
      EXPECT_EQ(start(p), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8));
      EXPECT_TRUE(network_.appliedSettings());
    }
    testing::runAsync(io_, p->stopTunnel(TunnelStopReason::providerFailed));
    EXPECT_FALSE(p->holdsRuntime());
    EXPECT_FALSE(network_.appliedSettings());
    // Nothing the stop left behind keeps the provider alive.
    task = {};
    p.reset();
    testing::drain(io_);
    EXPECT_TRUE(weak.expired());
  }
}

// The path change and the engine's own failure are queued together, the path change first: the
// order in which the path-change stop could find the run already over and report before the
// start does. It cannot: the stop begins at once, inside the update, and waits for the run's
// end, which resumes the start first. The start ends once, with 3001 (the path, not the engine's
// code), and releases the runtime; the stop then finds it gone and reports nothing more.
TEST_F(PacketTunnelProviderTest, APathChangeAheadOfTheEnginesFailureEndsTheStartAloneWith3001) {
  auto engine = std::make_shared<HeldEngine>();
  auto deps = dependencies();
  deps.makeEngine = [engine] { return PacketTunnelProvider::Engine{engine, {}, {}, {}}; };
  auto p = PacketTunnelProvider::make(TunnelProviderContext{configuration_, host_}, deps);
  std::weak_ptr<PacketTunnelProvider> weak = p;
  auto task = spawn(io_.get_executor(), p->startTunnel(options()));
  ASSERT_TRUE(runUntil([&] { return engine->running.load() && paths_.active() == 1; }));
  testing::drain(io_);

  // Both are queued before either runs.
  paths_.report(
      testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
  engine->end.fail(std::make_exception_ptr(OVFailure::nativeEngine(5)));
  ASSERT_TRUE(runUntil([&] { return task.done(); }));
  testing::drain(io_);

  ASSERT_TRUE(task.error());
  try {
    std::rethrow_exception(task.error());
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), 3001);
    EXPECT_EQ(error.domain(), "TeskVPN.OVProvider");
    EXPECT_EQ(error.attemptID(), attempt);
  }
  EXPECT_TRUE(host_->cancels.empty());
  EXPECT_FALSE(p->holdsRuntime());
  // Nothing the path-change stop left behind keeps the provider alive.
  task = {};
  p.reset();
  testing::drain(io_);
  EXPECT_TRUE(weak.expired());
}

TEST_F(PacketTunnelProviderTest, AnUnconfirmedCleanupKeepsTheRuntimeUntilALaterStopSucceeds) {
  auto p = provider();
  ASSERT_FALSE(start(p));
  // The run's own cleanup and the stop's retry both fail.
  network_.failures = 2;
  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  EXPECT_TRUE(p->holdsRuntime());
  ASSERT_EQ(host_->cancels.size(), 1u);
  EXPECT_EQ(host_->cancels.front(), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10));
  EXPECT_EQ(start(p), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8));
  EXPECT_FALSE(flow_->closed());

  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  EXPECT_FALSE(p->holdsRuntime());
  EXPECT_FALSE(network_.appliedSettings());
  EXPECT_TRUE(flow_->closed());
}

TEST_F(PacketTunnelProviderTest, DNSHealthStopsOnTheThirdFailedCheckWithTheRightCode) {
  struct Case {
    const char* name;
    bool pathChangeAfterConnecting;
    std::int64_t code;
    // Probes made by each 15 s pass: none before 20 s after connecting (or after the path
    // changed, which restarts the count), then two UDP probes per check, and UDP and TCP for
    // the third check in a row.
    std::vector<std::size_t> probes;
  };
  const Case cases[] = {{"stable path", false, 4001, {0, 2, 4, 8}},
                        {"path changed", true, 3001, {0, 0, 2, 4, 8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_unique<VirtualClock>(OVMonotonicClock::now());
    host_->cancels.clear();
    host_->reasserting.clear();
    probes_.clear();
    outcome_ = OVDNSOutcome::noResponse;
    auto p = provider();
    ASSERT_FALSE(start(p));
    runUntil([&] { return clock_->pendingSleeps() > 0; });
    if (c.pathChangeAfterConnecting) {
      paths_.report(
          testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
      testing::drain(io_);
    }
    for (std::size_t pass = 0; pass < c.probes.size(); ++pass) {
      clock_->advance(15);
      const bool last = pass + 1 == c.probes.size();
      runUntil(
          [&] { return probes_.size() == c.probes[pass] && (last || clock_->pendingSleeps() > 0); },
          2s);
      EXPECT_EQ(probes_.size(), c.probes[pass]) << "pass " << pass;
      // The check's last steps are handlers already posted: they run before the next advance, so
      // that advance finds the health loop asleep again and is not spent on a loop still busy.
      testing::drain(io_);
    }
    ASSERT_TRUE(runUntil([&] { return !host_->cancels.empty(); }));
    EXPECT_EQ(host_->cancels.front(), PlatformError("TeskVPN.OVProvider", c.code, attempt));
    EXPECT_EQ(probes_.front(), "teskvpn0 10.8.0.1 udp");
    EXPECT_EQ(probes_.back(), "teskvpn0 10.8.0.2 tcp");
    EXPECT_EQ(host_->reasserting.back(), true);
    testing::runAsync(io_, p->stopTunnel(TunnelStopReason::providerFailed));
    EXPECT_FALSE(p->holdsRuntime());
  }
}

TEST_F(PacketTunnelProviderTest, HealthyChecksKeepTheTunnelAndAStopEndsTheLoop) {
  clock_ = std::make_unique<VirtualClock>(OVMonotonicClock::now());
  auto p = provider();
  ASSERT_FALSE(start(p));
  runUntil([&] { return clock_->pendingSleeps() > 0; });
  for (int pass = 0; pass < 6; ++pass) {
    clock_->advance(15);
    runUntil([&] { return clock_->pendingSleeps() > 0; }, 1s);
  }
  // One UDP probe of the first resolver per due check (30, 45, 60, 75, 90 s).
  EXPECT_EQ(probes_.size(), 5u);
  EXPECT_TRUE(host_->cancels.empty());
  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  runUntil([&] { return clock_->pendingSleeps() == 0; }, 1s);
  clock_->advance(60);
  testing::drain(io_);
  EXPECT_EQ(probes_.size(), 5u);
  EXPECT_TRUE(host_->cancels.empty());
}

// The service's host over real providers: after a stop whose cleanup failed (which says so with
// cleanupFailed), a start while the cleanup still fails ends as a start refused over an earlier
// run's state (5103, with its attempt id), not with the stop's code; the first start after the
// cause is gone connects.
TEST_F(PacketTunnelProviderTest, AStartOverACleanupThatStillFailsEndsWith5103) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("tesk-provider-host-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  std::optional<TunnelConfigurationStore> store(std::in_place, folder);
  auto host = TunnelHost::make(io_.get_executor(), *store, [this](const TunnelProviderContext& c) {
    return PacketTunnelProvider::make(c, dependencies());
  });
  const std::string id = host->save(configuration_).id;
  const auto startOptions = [](const std::string& attemptID) {
    platform::TunnelStartOptions out;
    for (const auto& [key, value] : options(attemptID)) {
      if (const auto* data = std::get_if<OVStartOptions::Data>(&value)) {
        out.values.emplace(key, platform::TunnelOptionData{data->bytes});
      } else {
        out.values.emplace(key, std::get<std::string>(value));
      }
    }
    return out;
  };
  constexpr std::int64_t disconnected = 1, connected = 3;

  host->start(id, startOptions("A"));
  ASSERT_TRUE(runUntil([&] { return host->status(id) == connected; }));
  // The run's own cleanup and the stop's retry both fail: the stop says so.
  network_.failures = 2;
  host->stop(id);
  ASSERT_TRUE(runUntil([&] { return host->status(id) == disconnected; }));
  EXPECT_EQ(host->lastDisconnectError(id), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10));
  ASSERT_TRUE(host->holdsKeptProvider());

  // Still failing: the next start ends with 5103 for its own attempt.
  network_.failures = 1000;
  host->start(id, startOptions("B"));
  ASSERT_TRUE(runUntil([&] { return host->status(id) == disconnected; }));
  testing::drain(io_);
  const auto error = host->lastDisconnectError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "TeskVPN.OVProvider") << *error;
  EXPECT_EQ(error->code(), 5103) << *error;
  EXPECT_EQ(error->attemptID(), std::optional<std::string>("B"));
  EXPECT_TRUE(host->holdsKeptProvider());
  EXPECT_TRUE(network_.appliedSettings());

  // The cause is gone: the next start cleans up and connects.
  network_.failures = 0;
  host->start(id, startOptions("C"));
  ASSERT_TRUE(runUntil([&] { return host->status(id) == connected; }));
  EXPECT_FALSE(host->holdsKeptProvider());
  host->stop(id);
  ASSERT_TRUE(runUntil([&] { return host->status(id) == disconnected; }));
  testing::drain(io_);
  EXPECT_FALSE(host->lastDisconnectError(id));
  EXPECT_FALSE(network_.appliedSettings());
  host.reset();
  testing::drain(io_);
}

}  // namespace
}  // namespace tesk
