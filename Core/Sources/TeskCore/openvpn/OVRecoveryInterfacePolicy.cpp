/*
 * Compares the interface set an attempt began on with the current one; a missing or empty side
 * refuses.
 */
#include "TeskCore/openvpn/OVRecoveryInterfacePolicy.hpp"

namespace tesk {

bool OVRecoveryInterfacePolicy::allows(
    const std::optional<OVNetworkChangePolicy::Interfaces>& baseline, bool available,
    const OVNetworkChangePolicy::Interfaces& current) {
  return available && baseline && !baseline->empty() && !current.empty() && *baseline == current;
}

}  // namespace tesk
