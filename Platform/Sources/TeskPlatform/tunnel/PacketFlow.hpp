// The tunnel device as a packet flow: batches of IP packets in, packets out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tesk::platform {

// Packets are whole IP packets without any header; each travels with its family number: 2 for
// IPv4 and 30 for IPv6, the tunnel's own numbers (not Linux's AF_INET6), taken from the
// packet's version nibble. The service's packet bridge sits on top and adds its 4-byte header.
//
// Threads: readPackets and writePackets may be called from any thread; the read handler runs on
// the flow's own reader thread (or, after readOnCaller(), the caller reads on its own thread).
// close() is called by the flow's one owner, from any thread but the reader's (not from inside a
// read handler).
class PacketFlow {
 public:
  using Packet = std::vector<std::uint8_t>;
  using Packets = std::vector<Packet>;
  using Families = std::vector<std::int32_t>;
  // One batch: packets and, in parallel, their families. Never empty.
  using ReadHandler = std::function<void(Packets packets, Families families)>;

  static constexpr std::int32_t familyIPv4 = 2;
  static constexpr std::int32_t familyIPv6 = 30;
  // A batch holds at most this many packets.
  static constexpr std::size_t maxBatchPackets = 1024;
  // readWaiting() hands out at most this many at a time (one sendmmsg's worth for the bridge):
  // what waits beyond stays in the device's queue, not in the process's heap.
  static constexpr std::size_t readChunkPackets = 32;

  virtual ~PacketFlow() = default;

  // The device's name ("teskvpn0") and interface index, fixed for the flow's life.
  virtual std::string deviceName() const = 0;
  virtual int interfaceIndex() const = 0;

  // Delivers the next batch once to `handler` (on the reader thread) as soon as packets wait;
  // the handler's owner calls readPackets again for the batch after that. A call while a handler
  // is armed replaces it. After close() the handler is dropped uncalled.
  virtual void readPackets(ReadHandler handler) = 0;

  // Reading on the caller's own loop instead of readPackets, for a relay that serves the device
  // on the thread that also runs the engine. readOnCaller() switches for good: once it returns
  // true no handler runs any more (one armed is dropped uncalled, later ones are ignored), and a
  // batch already read for a handler waits for readWaiting(). Not from inside a read handler.
  // False, and nothing changes, when the flow cannot, or after close().
  virtual bool readOnCaller() { return false; }
  // After readOnCaller(): a descriptor that polls readable while packets wait (to be polled only:
  // never read, written or closed by the caller), or -1.
  virtual int readinessDescriptor() const { return -1; }
  // After readOnCaller(), on one thread at a time: replaces the lists' contents with what waits
  // now (none when nothing waits): first, once, a batch read for a handler that went away (at
  // most maxBatchPackets), then at most readChunkPackets per call. The packets passed in are
  // recycled: their storage takes the next packets, so a caller that passes the same lists back
  // each time allocates nothing per packet. False when the device failed or after close().
  virtual bool readWaiting(Packets& /*packets*/, Families& /*families*/) { return false; }

  // Hands packets to the system. Refuses the whole call (false, nothing written) when the lists
  // differ in length, or a packet's family is not 2 or 30 or contradicts its version nibble, or
  // after close(). A packet the system drops (device down, no buffer) is counted, not refused;
  // so is a runt (a packet shorter than its version's fixed header), and the rest is written.
  virtual bool writePackets(const Packets& packets, const Families& families) = 0;

  // Stops the reader, then closes the device (which disappears). Idempotent.
  virtual void close() = 0;
  // The packets lost on the way through the flow so far, by counter name; none by default. Any
  // thread.
  virtual std::map<std::string, std::uint64_t> dropCounters() const { return {}; }
};

}  // namespace tesk::platform
