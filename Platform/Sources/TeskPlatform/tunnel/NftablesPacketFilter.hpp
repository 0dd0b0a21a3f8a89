// PacketFilter over libnftables, in the calling thread's network namespace.
#pragma once

#include "TeskPlatform/tunnel/PacketFilter.hpp"

namespace tesk::platform {

// Each call runs one nftables transaction in process (no child process): the policy's script
// replaces our table, or our table is deleted. libnftables is loaded for the call and unloaded
// after it (ELIBACC when it cannot be loaded). Callable from any thread.
class NftablesPacketFilter final : public PacketFilter {
 public:
  void install(const LeakBlockingPolicy& policy) override;
  bool remove() override;
};

}  // namespace tesk::platform
