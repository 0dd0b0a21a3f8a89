// The system's packet flow as the packet bridge sees it: batches in, packets out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tesk {

// Protocol numbers are the tunnel's family numbers: 2 for IPv4, 30 for IPv6 (OVPacketCodec).
class OVPacketFlow {
 public:
  using Packets = std::vector<std::vector<std::uint8_t>>;
  using Protocols = std::vector<std::int32_t>;
  // Receives one batch: packets and, in parallel, their protocol numbers.
  using ReadHandler = std::function<void(Packets packets, Protocols protocols)>;

  virtual ~OVPacketFlow() = default;

  // Delivers the next batch once to `handler`, on a thread of the flow's choosing. To receive
  // the batch after that, the handler's owner calls readPackets again.
  virtual void readPackets(ReadHandler handler) = 0;

  // Hands packets (with their parallel protocol numbers) to the system; false when refused.
  // Callable from any thread.
  virtual bool writePackets(const Packets& packets, const Protocols& protocols) = 0;
};

}  // namespace tesk
