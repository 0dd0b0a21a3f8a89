// Plans the writes of a batch of IP packets to a TUN device opened with IFF_VNET_HDR, joining runs
// of consecutive TCP segments of one flow into single large segments.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::platform {

// The kernel takes a joined run as one packet (generic segmentation offload) and splits it again
// only where it must, so a download costs one device write, one pass through the receiving TCP
// stack and about one acknowledgement per run instead of per segment. Only plain data segments
// (ACK, with PSH allowed on a run's last) whose checksum is right are joined, and only when
// everything but the sequence number (and the length, identification and checksum fields) is
// alike, each segment but the last is as long as the first, and the sequence numbers follow
// on; everything else is written as it came. Not thread-safe: one per writer.
class TcpSegmentCoalescer {
 public:
  using View = std::pair<const std::uint8_t*, std::size_t>;
  static constexpr std::size_t kVnetHeader = 10;  // struct virtio_net_hdr
  static constexpr std::size_t kMaxSegments = 64;

  // Splits `packets` (whole IP packets, in order) into writes: each write is the buffers of one
  // writev() on the device (a virtio-net header, then one packet as it came, or a joined run's
  // rewritten headers and its segments' payloads, so a write carries size() - 1 packets). They
  // point into `packets` and into this object, valid until the next call.
  const std::vector<std::vector<iovec>>& plan(const std::vector<View>& packets);

 private:
  struct Segment;
  static bool parse(const View& packet, Segment& s);
  static bool follows(const Segment& run, const Segment& last, const Segment& next,
                      std::size_t runBytes);
  void emitSingle(const View& packet);
  void emitRun(const std::vector<View>& packets, std::size_t first, std::size_t count,
               const Segment& head, bool push);

  static constexpr std::size_t kMaxHeaders = 60 + 60;
  std::vector<std::vector<iovec>> writes_;
  std::array<std::uint8_t, kVnetHeader> zeroHeader_{};
  // One vnet header + rewritten IP/TCP header per joined run.
  std::vector<std::array<std::uint8_t, kVnetHeader + kMaxHeaders>> runHeaders_;
};

}  // namespace tesk::platform
