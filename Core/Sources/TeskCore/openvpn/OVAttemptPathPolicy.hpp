// The rule that decides when the network changed under a connection sequence.
#pragma once

#include <optional>

#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"

namespace tesk {

// Remembers the interface kinds of the first usable path, ignores unusable paths, and reports
// exactly once when a later usable path uses a different set of kinds.
struct OVAttemptPathPolicy {
  std::optional<OVNetworkChangePolicy::Interfaces> baseline;
  bool triggered = false;

  // True when this observation is the change to report. Unavailable paths and paths over none
  // of the three kinds neither report nor set the baseline.
  bool observe(bool available, const OVNetworkChangePolicy::Interfaces& interfaces);
};

}  // namespace tesk
