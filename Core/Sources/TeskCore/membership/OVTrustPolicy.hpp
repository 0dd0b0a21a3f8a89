// How the member service learns the OpenVPN nodes it may admit: pinned up front or from the
// directory.
#pragma once

#include <iosfwd>

namespace tesk {

enum class OVTrustPolicy {
  // The nodes are configured up front, each pinned to a CA certificate digest; the server list is
  // the directory's servers matched to these nodes.
  independentPins,
  // The nodes come from the server directory fetched at login.
  centralHTTPS,
};

std::ostream& operator<<(std::ostream& os, OVTrustPolicy policy);

}  // namespace tesk
