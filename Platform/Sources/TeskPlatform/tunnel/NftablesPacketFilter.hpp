// PacketFilter over libnftables, in the calling thread's network namespace.
#pragma once

#include "TeskPlatform/tunnel/PacketFilter.hpp"

namespace tesk::platform {

// Each call runs one nftables transaction in the calling thread's network namespace: the
// policy's script replaces our table, or our table is deleted. In optimised builds a process with
// more than one thread runs it in a child process forked for it, and only the child loads
// libnftables; otherwise it is loaded here for the call (ELIBACC when it cannot be loaded).
// Callable from any thread, but not while another thread loads or unloads a library (a forked
// child's loader could find its lock held).
class NftablesPacketFilter final : public PacketFilter {
 public:
  void install(const LeakBlockingPolicy& policy) override;
  bool remove() override;
};

}  // namespace tesk::platform
