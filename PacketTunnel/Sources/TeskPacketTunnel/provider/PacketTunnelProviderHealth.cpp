// The provider's DNS-health loop and its checks over the tunnel's resolvers.
#include "TeskCore/openvpn/OVDNSHealthPolicy.hpp"
#include "TeskPacketTunnel/dns/TunnelDNSProbe.hpp"
#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPacketTunnel/provider/PacketTunnelProvider.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

// Bumping the generation makes the guard of a loop that is already running fail at its next check,
// even if it is suspended past the cancellation.
void PacketTunnelProvider::stopHealthChecks() {
  ++healthGeneration_;
  healthTask_.cancel();
  healthTask_ = {};
}

void PacketTunnelProvider::armHealthChecks(const std::shared_ptr<OVTunnelRuntime>& runtime,
                                           const std::string& attemptID) {
  stopHealthChecks();
  // The loop gets the generation that stopHealthChecks just set, and runs only while it is
  // unchanged.
  healthTask_ = spawn(deps_.executor, healthLoop(runtime, attemptID, healthGeneration_));
}

// The runtime is taken weakly, so a running loop never keeps it alive.
Async<void> PacketTunnelProvider::healthLoop(std::weak_ptr<OVTunnelRuntime> weakRuntime,
                                             std::string attemptID, std::uint64_t generation) {
  std::weak_ptr<PacketTunnelProvider> weakSelf = shared_from_this();
  Clock& clock = healthClock();
  OVDNSHealthPolicy policy(clock.now());
  std::optional<std::uint64_t> revision = networkPolicy_.pathRevision;

  // The provider, the runtime, the generation and the state still hold.
  auto guard =
      [&]() -> std::pair<std::shared_ptr<PacketTunnelProvider>, std::shared_ptr<OVTunnelRuntime>> {
    auto self = weakSelf.lock();
    auto runtime = weakRuntime.lock();
    // The loop ends when the provider is gone, the runtime has been replaced or is not connected,
    // the generation has moved, or the network has changed.
    if (!self || !runtime || self->runtime_ != runtime || self->healthGeneration_ != generation ||
        runtime->state() != OVTunnelRuntime::State::connected || self->networkChanged_) {
      return {};
    }
    return {self, runtime};
  };

  for (;;) {
    try {
      co_await clock.sleep(OVDNSHealthPolicy::interval);
    } catch (...) {
      // Cancellation during the sleep surfaces as an exception.
      co_return;
    }
    {
      // The strong references end at the block's close, so they are not held across the next
      // suspension.
      auto [self, runtime] = guard();
      if (!self) co_return;
    }
    std::uint64_t current;
    bool available;
    {
      // No suspension lies between the guard and this lock.
      auto self = weakSelf.lock();
      current = self->networkPolicy_.pathRevision;
      available = self->physicalAvailable_;
    }
    // A new path revision starts a fresh policy, so failures seen on the old path never count
    // toward a stop.
    if (!revision || *revision != current) policy = OVDNSHealthPolicy(clock.now());
    if (!policy.begin(clock.now(), available)) {
      const bool cancelled = co_await isCancelled();
      if (cancelled) co_return;
      revision = current;
      continue;
    }
    OVDNSOutcome outcome;
    {
      auto self = weakSelf.lock();
      // The policy asks for TCP confirmation once failures need to be confirmed.
      outcome = co_await self->checkDNS(policy.needsTCPConfirmation());
    }
    const bool cancelledDuringCheck = co_await isCancelled();
    if (cancelledDuringCheck) co_return;
    auto [self, runtime] = guard();
    if (!self) co_return;
    bool mustStop = false;
    // If the path moved during the check, the result is recorded as inconclusive and cannot
    // confirm the new path.
    if (self->networkPolicy_.pathRevision == current) {
      if (outcome == OVDNSOutcome::healthy) self->networkPolicy_.confirmHealthyPath(current);
      mustStop = policy.record(outcome, clock.now());
    } else {
      policy.record(OVDNSOutcome::inconclusive, clock.now());
    }
    if (mustStop) {
      self->lifecycle_.notice("Established tunnel stop requested after confirmed DNS failures");
      // This task's own handle is dropped rather than cancelled, and the generation bump stops any
      // guard from passing again.
      self->healthTask_ = {};
      ++self->healthGeneration_;
      self->observation_.reset();
      self->setReasserting(true);
      co_await runtime->stop();
      // The stop suspends, so the tunnel is cancelled only if this runtime and attempt are still
      // current afterward.
      if (self->runtime_ == runtime && self->trafficAttemptID_ == attemptID) {
        std::int64_t code = 4001;
        if (runtime->state() == OVTunnelRuntime::State::cleanupRequired) {
          code = 200;
        } else if (self->networkChanged_ || self->networkPolicy_.awaitingHealthyPath) {
          code = 3001;
        }
        // The code is 200 when cleanup is required, 3001 after a network change or while a healthy
        // path is awaited, and 4001 otherwise.
        self->cancelTunnel(self->stopCodeError(code, attemptID));
      }
      co_return;
    }
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    revision = current;
  }
}

Async<OVDNSOutcome> PacketTunnelProvider::checkDNS(bool tcpConfirmation) {
  auto self = shared_from_this();
  if (!flow_) co_return OVDNSOutcome::inconclusive;
  const std::string device = flow_->deviceName();
  // All probes in one check share this single deadline.
  const double deadline = healthClock().now() + OVDNSHealthPolicy::probeTimeout;
  std::vector<std::string> resolvers;
  if (trafficSystem_) resolvers = trafficSystem_->installedResolvers();
  std::weak_ptr<PacketTunnelProvider> weakSelf = self;
  // Each probe holds the provider weakly and rechecks cancellation, a network change, physical
  // availability and the deadline before it starts, returning inconclusive if any of them fails.
  OVDNSProbe probe = [weakSelf, device, deadline](std::string resolver,
                                                  bool tcp) -> Async<OVDNSOutcome> {
    auto provider = weakSelf.lock();
    const bool cancelled = co_await isCancelled();
    if (!provider || cancelled || provider->networkChanged_ || !provider->physicalAvailable_ ||
        !(provider->healthClock().now() < deadline)) {
      co_return OVDNSOutcome::inconclusive;
    }
    // An injected probe, when set, replaces the real TunnelDNSProbe.
    if (provider->deps_.probe) {
      co_return co_await provider->deps_.probe(device, resolver, tcp, deadline);
    }
    auto one = TunnelDNSProbe::make(provider->healthClock(), device, resolver, tcp, deadline);
    co_return co_await one->run();
  };
  co_return co_await checkResolvers(std::move(resolvers), tcpConfirmation, std::move(probe));
}

}  // namespace tesk
