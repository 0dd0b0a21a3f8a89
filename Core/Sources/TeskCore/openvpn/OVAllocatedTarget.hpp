// The server that central allocation chose, with the binding to send back on admission.
#pragma once

#include <iosfwd>
#include <string>

#include "TeskCore/openvpn/OVAllocationBinding.hpp"

namespace tesk {

struct OVAllocatedTarget {
  std::string serverID;            // the server to ask admission for
  OVAllocationBinding binding;     // mode and request id
  double previousWaitSeconds = 0;  // time spent waiting for the previous connection's release;
                                   // 0 when it did not wait and for fallback picks

  friend bool operator==(const OVAllocatedTarget&, const OVAllocatedTarget&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OVAllocatedTarget& target);
};

}  // namespace tesk
