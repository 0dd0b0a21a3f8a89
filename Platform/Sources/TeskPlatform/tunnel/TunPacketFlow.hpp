// The packet flow over a Linux TUN device (/dev/net/tun).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "TeskPlatform/tunnel/PacketFlow.hpp"

namespace tesk::platform {

// A TUN device (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, not persistent) opened non-blocking and
// close-on-exec. Each batch written goes through a TcpSegmentCoalescer, so a run of segments of
// one TCP flow reaches the system as one large packet.
// The flow owns the device's descriptor: it alone closes it, once, in close() or when
// destroyed, after its reader thread has stopped; nobody else reads, writes or closes it
// (readinessDescriptor() lends it for polling only). The
// device goes away with it, and with it every address and route on the device.
//
// Reading: one reader thread of the flow's own waits until the device is readable while a
// handler is armed, then reads until EAGAIN or 1024 packets and delivers that batch. After
// readOnCaller() that thread stays parked, and the caller polls the device's descriptor and reads
// it itself in chunks of 32 packets, into the storage of the packets it hands back. Packets of
// another IP version, or too short to carry one, are dropped and counted.
class TunPacketFlow final : public PacketFlow {
 public:
  // The device's queue toward the reader (its txqueuelen): room for what a reader held back by a
  // full tunnel leaves waiting, in the kernel rather than in the process (Linux's default is 500).
  static constexpr int deviceQueuePackets = 1500;

  // Creates the device from a name pattern ("teskvpn%d": the kernel picks the number). Throws
  // TunnelNetworkError (step `device`) with the system's errno (EPERM without CAP_NET_ADMIN,
  // ENOENT without /dev/net/tun).
  static std::unique_ptr<TunPacketFlow> open(const std::string& namePattern = "teskvpn%d");
  ~TunPacketFlow() override;  // close()
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  std::string deviceName() const override;
  int interfaceIndex() const override;
  void readPackets(ReadHandler handler) override;
  bool readOnCaller() override;
  int readinessDescriptor() const override;
  // The first call after a quiet spell (no call for a millisecond) reads one packet: a lone
  // packet goes on without a read that finds the device empty.
  bool readWaiting(Packets& packets, Families& families) override;
  bool writePackets(const Packets& packets, const Families& families) override;
  void close() override;
  // "readDrops", "writeDrops" (below) and "deviceDrops": what the device itself dropped on its
  // way to the reader (its queue was full while the reader held back), as the kernel counts it.
  std::map<std::string, std::uint64_t> dropCounters() const override;

  // Packets read from the device and dropped for an unknown IP version or a short read.
  std::uint64_t droppedReads() const;
  // Packets the device refused to take, and runts dropped before it (counted, not reported as
  // refusals).
  std::uint64_t droppedWrites() const;

 private:
  struct Shared;
  explicit TunPacketFlow(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk::platform
