/*
 * plan walks a batch in order. parse admits only option-free IPv4 or IPv6 TCP segments flagged ACK
 * (PSH allowed) with a correct checksum. follows extends a run while the next segment matches the
 * head's headers and continues the sequence. emitRun then writes one virtio-net GSO header and the
 * rewritten IP/TCP headers into runHeaders_, followed by each segment's payload; anything else is
 * written whole behind zeroHeader_. The returned iovecs point into those members, so they last
 * only until the next plan call.
 */
#include "TeskPlatform/tunnel/TcpSegmentCoalescer.hpp"

#include <cstring>

namespace tesk::platform {

namespace {

constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
// Values the kernel reads from the first two bytes of the virtio-net header: flags and gso_type.
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint8_t kGsoTcpV6 = 4;       // VIRTIO_NET_HDR_GSO_TCPV6

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putHost16(std::uint8_t* p, std::uint16_t v) {  // the vnet header is in host order
  std::memcpy(p, &v, 2);
}

// Ones' complement sum of big-endian 16-bit words, not yet folded.
std::uint64_t sum16(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  for (; n >= 2; p += 2, n -= 2) sum += be16(p);
  // An odd trailing byte counts as the high byte of a zero-padded word.
  if (n) sum += std::uint32_t{p[0]} << 8;
  return sum;
}
// Adds carries back in until 16 bits remain; e.g. 0x1fffe becomes 0xfffe + 1 = 0xffff.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The TCP pseudo-header of a segment `tcpLength` bytes long.
std::uint64_t pseudoSum(const std::uint8_t* ip, bool v6, std::size_t tcpLength) {
  // IPv6 addresses are 32 bytes from offset 8 and IPv4 addresses 8 bytes from offset 12; 6 is
  // TCP's protocol number, added with the TCP length.
  std::uint64_t sum = v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
  return sum + 6 + tcpLength;
}

}  // namespace

struct TcpSegmentCoalescer::Segment {
  const std::uint8_t* ip = nullptr;
  bool v6 = false;
  std::size_t ipHeader = 0, tcpHeader = 0, payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  const std::uint8_t* tcp() const { return ip + ipHeader; }
};

bool TcpSegmentCoalescer::parse(const View& packet, Segment& s) {
  const auto* p = packet.first;
  const std::size_t n = packet.second;
  // 40 bytes is the smallest IPv4 plus TCP header; IPv6 needs 60, which is checked below.
  if (n < 40) return false;
  s.ip = p;
  if (p[0] == 0x45) {  // IPv4 without options, not a fragment
    // The total length must equal the buffer, the MF and fragment offset bits (0x3fff) must be
    // clear, and the protocol must be TCP.
    if (be16(p + 2) != n || (be16(p + 6) & 0x3fff) != 0 || p[9] != 6) return false;
    s.v6 = false;
    s.ipHeader = 20;
  } else if ((p[0] >> 4) == 6) {  // IPv6 with TCP right after the fixed header
    if (n < 60 || std::size_t{be16(p + 4)} + 40 != n || p[6] != 6) return false;
    s.v6 = true;
    s.ipHeader = 40;
  } else {
    return false;
  }
  const std::uint8_t* th = p + s.ipHeader;
  s.tcpHeader = static_cast<std::size_t>(th[12] >> 4) * 4;
  // Using >= rejects a segment without payload, so pure acknowledgements are never joined.
  if (s.tcpHeader < 20 || s.ipHeader + s.tcpHeader >= n) return false;
  s.payload = n - s.ipHeader - s.tcpHeader;
  s.seq = be32(th + 4);
  s.flags = th[13];
  if ((s.flags & ~kPsh) != kAck) return false;  // plain data only: no SYN, FIN, RST, URG, ECN
  // A segment that arrived damaged is written as it is, for the kernel to drop.
  return fold(sum16(th, n - s.ipHeader, pseudoSum(p, s.v6, n - s.ipHeader))) == 0xffff;
}

bool TcpSegmentCoalescer::follows(const Segment& head, const Segment& last, const Segment& next,
                                  std::size_t runBytes) {
  // Every segment is compared with the head rather than with its predecessor, so all must share
  // the head's headers.
  if (next.v6 != head.v6 || next.tcpHeader != head.tcpHeader) return false;
  // The kernel re-splits at head.payload, so each segment before next must be exactly that long;
  // next may be shorter, and a PSH or short segment ends the run.
  if ((last.flags & kPsh) != 0 || last.payload != head.payload || next.payload > head.payload) {
    return false;
  }
  if (next.seq != last.seq + static_cast<std::uint32_t>(last.payload)) return false;
  // runBytes is headers plus payloads so far and must fit IP's 16-bit length: 40 + 44 × 1460 =
  // 64280 accepts, but one more 1460 would reach 65740.
  if (runBytes + next.payload > 65535) return false;
  const std::uint8_t* a = head.ip;
  const std::uint8_t* b = next.ip;
  if (head.v6) {
    // Everything but the payload length.
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    // Everything but total length, identification and header checksum.
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 ||
        std::memcmp(a + 12, b + 12, 8) != 0) {
      return false;
    }
  }
  const std::uint8_t* ta = head.tcp();
  const std::uint8_t* tb = next.tcp();
  // Ports, acknowledgement, offset, window, urgent pointer and options alike.
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + 18, tb + 18, head.tcpHeader - 18) == 0;
}

const std::vector<std::vector<iovec>>& TcpSegmentCoalescer::plan(const std::vector<View>& packets) {
  writes_.clear();
  runHeaders_.clear();
  // At most one run per packet, so emplace_back never reallocates and iovecs already taken into
  // earlier headers stay valid.
  runHeaders_.reserve(packets.size());  // their addresses stay put
  std::size_t i = 0;
  while (i < packets.size()) {
    Segment head;
    if (!parse(packets[i], head)) {
      emitSingle(packets[i]);
      ++i;
      continue;
    }
    Segment last = head;
    std::size_t count = 1;
    std::size_t bytes = head.ipHeader + head.tcpHeader + head.payload;
    while (i + count < packets.size() && count < kMaxSegments) {
      Segment next;
      // A segment that fails either test ends this run and becomes the head of the next turn.
      if (!parse(packets[i + count], next) || !follows(head, last, next, bytes)) break;
      bytes += next.payload;
      last = next;
      ++count;
    }
    // A lone segment goes out unchanged behind the zero header: no GSO and no checksum work.
    if (count == 1) {
      emitSingle(packets[i]);
    } else {
      emitRun(packets, i, count, head, (last.flags & kPsh) != 0);
    }
    i += count;
  }
  return writes_;
}

void TcpSegmentCoalescer::emitSingle(const View& packet) {
  writes_.push_back({{zeroHeader_.data(), zeroHeader_.size()},
                     {const_cast<std::uint8_t*>(packet.first), packet.second}});
}

void TcpSegmentCoalescer::emitRun(const std::vector<View>& packets, std::size_t first,
                                  std::size_t count, const Segment& head, bool push) {
  auto& h = runHeaders_.emplace_back();
  const std::size_t headers = head.ipHeader + head.tcpHeader;
  std::size_t payload = 0;
  // follows matched the family and TCP header size, so every segment has the head's header size.
  for (std::size_t k = 0; k < count; ++k) payload += packets[first + k].second - headers;
  h.fill(0);
  h[0] = kNeedsChecksum;
  h[1] = head.v6 ? kGsoTcpV6 : kGsoTcpV4;
  // hdr_len, then gso_size (the head's payload length), csum_start at the TCP header and
  // csum_offset.
  putHost16(&h[2], static_cast<std::uint16_t>(headers));
  putHost16(&h[4], static_cast<std::uint16_t>(head.payload));
  putHost16(&h[6], static_cast<std::uint16_t>(head.ipHeader));
  putHost16(&h[8], 16);  // the checksum's offset in the TCP header
  std::uint8_t* ip = &h[kVnetHeader];
  // Starts from the head's headers; only the lengths, the IPv4 header checksum and the TCP
  // checksum change.
  std::memcpy(ip, head.ip, headers);
  const std::size_t tcpLength = head.tcpHeader + payload;
  if (head.v6) {
    putBe16(ip + 4, static_cast<std::uint16_t>(tcpLength));
  } else {
    putBe16(ip + 2, static_cast<std::uint16_t>(headers + payload));
    // The checksum field is zeroed before the 20 bytes are summed, then set to the complement of
    // that sum.
    putBe16(ip + 10, 0);
    putBe16(ip + 10, static_cast<std::uint16_t>(~fold(sum16(ip, 20))));
  }
  std::uint8_t* th = ip + head.ipHeader;
  // The head never carries PSH, since a PSH head ends its run at one segment; it is set only if
  // the run's last segment had it.
  if (push) th[13] |= kPsh;
  // Partial checksum: the kernel adds the segment's sum to the pseudo-header's.
  putBe16(th + 16, fold(pseudoSum(ip, head.v6, tcpLength)));
  std::vector<iovec> w;
  w.reserve(count + 1);
  // The vnet header and the rewritten headers sit contiguously in h; each segment then adds only
  // its payload, skipping its own headers.
  w.push_back({h.data(), kVnetHeader + headers});
  for (std::size_t k = 0; k < count; ++k) {
    const View& p = packets[first + k];
    w.push_back({const_cast<std::uint8_t*>(p.first) + headers, p.second - headers});
  }
  writes_.push_back(std::move(w));
}

}  // namespace tesk::platform
