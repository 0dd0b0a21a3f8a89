// The provider's watch over its tunnel's leak-blocking table, and the stop when it cannot be kept.
#include <asio/post.hpp>

#include "TeskCore/openvpn/OVNetworkStopCode.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"
#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPacketTunnel/provider/PacketTunnelProvider.hpp"

namespace tesk {

void PacketTunnelProvider::stopLeakBlockingWatch() {
  ++filterGeneration_;
  if (filterWatch_) {
    filterWatch_->cancel();
    filterWatch_.reset();
  }
}

// Another program's firewall change (a reload whose ruleset begins with `flush ruleset`) can take
// our table away while the tunnel runs; without it traffic bound to the physical link leaves
// outside the tunnel. Each report is looked into on the executor, where the network's calls are
// made, so that a put-back never meets the tunnel's own removal of its settings.
void PacketTunnelProvider::watchLeakBlocking(const std::shared_ptr<OVTunnelRuntime>& runtime,
                                             const std::string& attemptID) {
  stopLeakBlockingWatch();
  if (!deps_.watchPacketFilter) return;
  const std::uint64_t generation = filterGeneration_;
  std::weak_ptr<PacketTunnelProvider> weakSelf = shared_from_this();
  std::weak_ptr<OVTunnelRuntime> weakRuntime = runtime;
  Executor executor = deps_.executor;
  auto watch = deps_.watchPacketFilter();
  try {
    watch->start("brenn.teskvpn.ov.nft", [=](int error) {
      asio::post(executor, [=] {
        if (auto provider = weakSelf.lock()) {
          provider->leakBlockingChanged(weakRuntime, generation, attemptID, error);
        }
      });
    });
  } catch (const std::system_error& error) {
    lifecycle_.error("The leak-blocking table cannot be watched: ", error.what());
    leakBlockingChanged(runtime, generation, attemptID, error.code().value());
    return;
  }
  filterWatch_ = std::move(watch);
  // What happened between the apply and the watch's start.
  leakBlockingChanged(runtime, generation, attemptID, 0);
}

void PacketTunnelProvider::leakBlockingChanged(const std::weak_ptr<OVTunnelRuntime>& weakRuntime,
                                               std::uint64_t generation,
                                               const std::string& attemptID, int watchError) {
  auto runtime = weakRuntime.lock();
  if (!runtime || runtime != runtime_ || generation != filterGeneration_) return;
  std::optional<platform::TunnelNetworkError> failure;
  std::int64_t code = 0;
  if (watchError != 0) {
    // Unwatched, a removal would go unseen for the rest of the tunnel. The code is the table's
    // step, whatever the errno: no other program's table is the cause.
    failure.emplace(platform::TunnelNetworkStep::packetFilter, watchError);
    code = OVNetworkStopCode::stepBase +
           static_cast<std::int64_t>(platform::TunnelNetworkStep::packetFilter);
  } else {
    try {
      deps_.network->reinstallLeakBlocking();
    } catch (const platform::TunnelNetworkError& error) {
      failure = error;
      code = networkStopCode(error);
    }
  }
  if (!failure) return;
  stopLeakBlockingWatch();
  // The task holds the provider until it ends; nothing needs its handle.
  spawn(deps_.executor, leakBlockingStop(runtime, attemptID, *failure, code));
}

// Like the DNS-health stop: the runtime's stop, then the tunnel cancelled with `code` (5102 when
// another program's table holds our name, else 5008), or 200 when the stop left the runtime
// needing cleanup. A runtime already ending by itself is left
// to its own stop and code.
Async<void> PacketTunnelProvider::leakBlockingStop(std::shared_ptr<OVTunnelRuntime> runtime,
                                                   std::string attemptID,
                                                   platform::TunnelNetworkError failure,
                                                   std::int64_t code) {
  auto self = shared_from_this();
  if (runtime->state() != OVTunnelRuntime::State::connected) co_return;
  lifecycle_.error("Leak blocking lost and not put back (errno ", failure.errorNumber(),
                   "): the tunnel ends with code ", code);
  stopHealthChecks();
  observation_.reset();
  setReasserting(true);
  co_await runtime->stop();
  if (runtime_ != runtime || trafficAttemptID_ != attemptID) co_return;
  if (runtime->state() == OVTunnelRuntime::State::cleanupRequired) {
    cancelTunnel(stopCodeError(200, attemptID));
  } else {
    cancelTunnel(PlatformError(std::string(OVRecoveryPolicy::providerDomain), code, attemptID,
                               static_cast<const PlatformError&>(failure)));
  }
}

}  // namespace tesk
