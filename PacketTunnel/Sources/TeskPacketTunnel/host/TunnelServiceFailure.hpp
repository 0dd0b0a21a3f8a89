// How the tunnel service's refusals and plain failures travel as error chains.
#pragma once

#include <cstdint>
#include <optional>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk {

// Plain failures travel in the failure type's own domain with the kind's position as code.
inline constexpr const char* ovFailureDomain = "TeskVPNMacPacketTunnel.OVFailure";
PlatformError platformError(const OVFailure& failure);

// The reason under a refused request: the chain is OVFailure.unavailable over one of these.
inline constexpr const char* tunnelServiceDomain = "TeskVPN.TunnelService";
enum class TunnelServiceRefusal : std::int64_t {
  unknownConfiguration = 1,
  disabledConfiguration = 2,
  notDown = 3,  // the configuration's tunnel is not disconnected
  anotherTunnelActive = 4,
  storeReadOnly = 5,  // the configuration file was written by a newer service
  storeFull = 6,
  storeFailed = 7,
  networkNotRestored = 8,        // what an earlier run left installed could not be undone yet
  peerLimit = 9,                 // the peer already holds its share of the stored configurations
  stoppedBeforeStart = 10,       // a stop came while the start waited for the restore
  networkStateUnavailable = 11,  // this service cannot take its network state's lock (broken,
                                 // or held by what serves the namespace)
};
// `cause`, when given, goes under the reason (e.g. why the network is not restored).
PlatformError refusal(TunnelServiceRefusal reason, std::optional<PlatformError> cause = {});

// The stop code ("TeskVPN.OVProvider", OVNetworkStopCode) of a start that the network layer
// refused with `error`: the cause when it is known (another program's route or nftables table,
// an earlier run's state not undone), else the step that failed.
std::int64_t networkStopCode(const platform::TunnelNetworkError& error);

}  // namespace tesk
