#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"

namespace tesk {

PlatformError platformError(const OVFailure& failure) {
  return PlatformError(ovFailureDomain, failure.position());
}

PlatformError refusal(TunnelServiceRefusal reason) {
  return PlatformError(ovFailureDomain, OVFailure(OVFailure::Kind::unavailable).position(),
                       std::nullopt,
                       PlatformError(tunnelServiceDomain, static_cast<std::int64_t>(reason)));
}

}  // namespace tesk
