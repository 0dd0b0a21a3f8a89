#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"

#include <errno.h>

#include <utility>

#include "TeskCore/openvpn/OVNetworkStopCode.hpp"

namespace tesk {

PlatformError platformError(const OVFailure& failure) {
  return PlatformError(ovFailureDomain, failure.position());
}

PlatformError refusal(TunnelServiceRefusal reason, std::optional<PlatformError> cause) {
  return PlatformError(ovFailureDomain, OVFailure(OVFailure::Kind::unavailable).position(),
                       std::nullopt,
                       PlatformError(tunnelServiceDomain, static_cast<std::int64_t>(reason),
                                     std::nullopt, std::move(cause)));
}

std::int64_t networkStopCode(const platform::TunnelNetworkError& error) {
  using Step = platform::TunnelNetworkStep;
  // The service runs as root: nftables refuses it only a table that another program owns.
  if (error.part() == Step::packetFilter && error.errorNumber() == EPERM) {
    return OVNetworkStopCode::foreignPacketFilter;
  }
  // Our routes go in only where no other route of the same destination and metric stands.
  if (error.step() == Step::routes && error.errorNumber() == EEXIST) {
    return OVNetworkStopCode::foreignRoute;
  }
  // Another live tunnel's network state, left to it: not ours to undo, and no restart of ours
  // mends it.
  if (error.inUseElsewhereRefusal()) return OVNetworkStopCode::networkInUseElsewhere;
  // An undo that failed, or a journal it left behind that a new apply will not write over.
  if (error.step() == Step::removal ||
      (error.step() == Step::journal && error.errorNumber() == EEXIST)) {
    return OVNetworkStopCode::unrestoredNetwork;
  }
  return OVNetworkStopCode::stepBase + static_cast<std::int64_t>(error.step());
}

}  // namespace tesk
