// Whether the physical network matches the one an attempt started on.
#pragma once

#include <optional>

#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"

namespace tesk {

struct OVRecoveryInterfacePolicy {
  // True exactly when the path is available, `baseline` is present and not empty, `current` is
  // not empty and both sets are equal.
  static bool allows(const std::optional<OVNetworkChangePolicy::Interfaces>& baseline,
                     bool available, const OVNetworkChangePolicy::Interfaces& current);
};

}  // namespace tesk
