// The OpenVPN node identifiers this client declares as supported when it registers a device.
#pragma once

#include <string>
#include <vector>

namespace tesk {

struct AppleOVCapabilities {
  // "seoul-01" to "seoul-05", in this order.
  static const std::vector<std::string>& registrationNodeIDs();
};

}  // namespace tesk
