// The firewall table that keeps every packet inside the tunnel.
#pragma once

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"

namespace tesk::platform {

// Every call throws std::system_error carrying the errno nftables reported.
class PacketFilter {
 public:
  virtual ~PacketFilter() = default;

  // Creates or replaces our table with `policy` in one transaction.
  virtual void install(const LeakBlockingPolicy& policy) = 0;
  // Deletes our table; false when it was not there.
  virtual bool remove() = 0;
};

}  // namespace tesk::platform
