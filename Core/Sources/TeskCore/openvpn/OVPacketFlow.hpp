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

  // Reading on the caller's own loop instead of readPackets (the packet bridge's, when the
  // engine's loop serves it). readOnCaller() switches for good: once it returns true no read
  // handler runs any more, and a batch read for one that went away waits for readWaiting(). Not
  // from inside a read handler. False, and nothing changes, when the flow cannot.
  virtual bool readOnCaller() { return false; }
  // After readOnCaller(): a descriptor that polls readable while packets wait (polled only, never
  // read, written or closed by the caller), or -1.
  virtual int readinessDescriptor() const { return -1; }
  // After readOnCaller(), one thread at a time: replaces the lists' contents with what waits now
  // (possibly nothing): a batch read for a handler that went away first, then small chunks (the
  // flow's size, 64 for the TUN device), the rest waiting in the system. The packets passed in
  // may be recycled for the next ones, so the caller passes the same lists back each time. False
  // when the flow failed or is closed.
  virtual bool readWaiting(Packets& /*packets*/, Protocols& /*protocols*/) { return false; }

  // Hands packets (with their parallel protocol numbers) to the system; false when refused.
  // Callable from any thread.
  virtual bool writePackets(const Packets& packets, const Protocols& protocols) = 0;
};

}  // namespace tesk
