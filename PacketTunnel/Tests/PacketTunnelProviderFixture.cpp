/*
 * Builds providers for the tests and drives them on the test thread. The constructor sets a
 * configuration the provider accepts and a single wired path. dependencies() connects each
 * provider to the fixture's fakes and records what it creates into fixture fields (engine_, flow_,
 * probes_, networkAtEngine_), which tests read after a run. Fields such as script_, clock_ and
 * outcome_ are read through `this` when the provider calls in, or when dependencies() runs, so a
 * test must set them before those points. start() and runUntil() pump io_ until a coroutine or a
 * condition finishes.
 */
#include "PacketTunnelProviderFixture.hpp"

#include <map>

#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {

PacketTunnelProviderTest::PacketTunnelProviderTest() {
  host_ = std::make_shared<RecordingHost>();
  // Both flags are needed for a start to go ahead: the start tests show that turning
  // includeAllNetworks off, or excludeLocalNetworks on, is refused with code 8.
  configuration_.includeAllNetworks = true;
  configuration_.enabled = true;
  paths_.setCurrent(testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}));
}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProviderTest::provider() {
  return PacketTunnelProvider::make(TunnelProviderContext{configuration_, host_}, dependencies());
}

PacketTunnelProvider::Dependencies PacketTunnelProviderTest::dependencies() {
  PacketTunnelProvider::Dependencies deps;
  deps.executor = io_.get_executor();
  // clock_ is read when dependencies() runs, so a VirtualClock set after provider() is never seen
  // by that provider.
  deps.clock = clock_ ? static_cast<Clock*>(clock_.get()) : &SystemClock::shared();
  deps.makeEngine = [this] {
    // This snapshot is taken before the engine exists, so tests can check that only "prepare" came
    // before it.
    networkAtEngine_ = network_.fake.calls();
    engine_ = std::make_shared<testing::ScriptedOVEngine>(script_);
    // The 0x15 and 0x40 values come back as the progress and error flag masks in failed-start
    // errors, and the map comes back as engine.TUN_CONGESTION_DROP in the traffic snapshot.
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
  deps.watchPacketFilter = filterWatch_.factory();
  // outcome_ is read on each probe, so a test can change the answer between checks; the last
  // argument is ignored.
  deps.probe = [this](std::string device, std::string resolver, bool tcp,
                      double) -> Async<OVDNSOutcome> {
    probes_.push_back(device + " " + resolver + (tcp ? " tcp" : " udp"));
    co_return outcome_;
  };
  return deps;
}

OVStartOptions::Dictionary PacketTunnelProviderTest::options(std::optional<std::string> attemptID) {
  const std::string ticket = testing::allocation::ticket(7);
  const auto node = QualifiedOVNode::make("seoul-01", "198.51.100.1", 443, "seoul-01.vpn.example");
  const double now = OVMonotonicClock::now();
  const OVMaterial material = OVAdmissionParser::parse(
      testing::allocation::admissionReply("seoul-01", ticket), node, now, now);
  auto dictionary = OVStartOptions::encode(material);
  // With no attemptID the key is left out, and the start's errors then carry the empty id.
  if (attemptID) dictionary.emplace("attemptID", *attemptID);
  return dictionary;
}

std::optional<PlatformError> PacketTunnelProviderTest::start(
    const std::shared_ptr<PacketTunnelProvider>& p, std::optional<OVStartOptions::Dictionary> o) {
  // Only a PlatformError is turned into a return value; any other exception propagates out of the
  // test.
  try {
    testing::runAsync(io_, p->startTunnel(std::move(o)));
  } catch (const PlatformError& error) {
    return error;
  }
  return std::nullopt;
}

bool PacketTunnelProviderTest::runUntil(const std::function<bool()>& done,
                                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    // run_one_for leaves io_ stopped once it runs out of work, so each round restarts it. The
    // limit is wall-clock time, not the VirtualClock, and done is checked at least every 10 ms.
    io_.restart();
    io_.run_one_for(10ms);
  }
  return done();
}

}  // namespace tesk::testing
