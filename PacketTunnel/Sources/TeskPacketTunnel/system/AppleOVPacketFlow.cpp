/*
 * Adapts the platform packet flow to the bridge's interface, forwarding each read batch with its
 * families, and each write, unchanged.
 */
#include "TeskPacketTunnel/system/AppleOVPacketFlow.hpp"

#include <utility>

namespace tesk {

void AppleOVPacketFlow::readPackets(ReadHandler handler) {
  flow_->readPackets([handler = std::move(handler)](platform::PacketFlow::Packets packets,
                                                    platform::PacketFlow::Families families) {
    handler(std::move(packets), std::move(families));
  });
}

bool AppleOVPacketFlow::writePackets(const Packets& packets, const Protocols& protocols) {
  // Returns the platform flow's result unchanged.
  return flow_->writePackets(packets, protocols);
}

}  // namespace tesk
