// Which TCP segments a TUN write joins, and that a joined run is what the kernel expects.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/TcpSegmentCoalescer.hpp"
#include "Testing/InternetChecksum.hpp"

namespace tesk::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::checksumOf;
using testing::checksumSum;
using testing::putBigEndian16;

// Two bytes read as one big-endian value, the byte order every header field of the built packets
// uses.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// The pseudo-header sum the TCP checksum covers: both addresses (bytes 8 to 39 for IPv6, 12 to 19
// for IPv4), 6 for TCP, and the TCP length taken as the whole size less a fixed 40- or 20-byte IP
// header; a 1040-byte IPv4 packet gives a length of 1020.
std::uint32_t pseudo(const Bytes& p, bool v6) {
  const std::size_t ip = v6 ? 40 : 20;
  return (v6 ? checksumSum(p.data() + 8, 32) : checksumSum(p.data() + 12, 8)) + 6 +
         static_cast<std::uint32_t>(p.size() - ip);
}
// Sets the IPv4 header and TCP checksums of a whole packet.
void seal(Bytes& p, bool v6) {
  const std::size_t ip = v6 ? 40 : 20;
  if (!v6) {
    // The field is cleared before summing because the sum covers the field itself; IPv6 has no
    // header checksum, so only IPv4 gets one.
    putBigEndian16(&p[10], 0);
    putBigEndian16(&p[10], checksumOf(checksumSum(p.data(), 20)));
  }
  putBigEndian16(&p[ip + 16], 0);
  putBigEndian16(&p[ip + 16], checksumOf(checksumSum(p.data() + ip, p.size() - ip, pseudo(p, v6))));
}

// One segment's variable parts; the defaults make an ACK-only IPv4 segment of 1000 bytes, and each
// case changes just the field it is about.
struct Seg {
  std::uint32_t seq = 1000;
  std::size_t payload = 1000;
  std::uint8_t flags = 0x10;  // ACK
  bool v6 = false;
  std::uint16_t srcPort = 40000;
  std::uint16_t window = 500;
  std::uint8_t proto = 6;
  bool damaged = false;
};

// Builds a sealed packet with no IP or TCP options, so the TCP header always begins at 20 or 40
// bytes.
Bytes segment(const Seg& s) {
  const std::size_t ip = s.v6 ? 40 : 20;
  Bytes p(ip + 20 + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    putBigEndian16(&p[4], static_cast<std::uint16_t>(20 + s.payload));
    p[6] = s.proto;
    p[7] = 64;
    p[8] = 0xfd;  // fd00::1 -> fd00::2
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    putBigEndian16(&p[2], static_cast<std::uint16_t>(p.size()));
    // Identification is taken from the low 16 bits of the sequence number, so that consecutive
    // IPv4 packets differ in their headers as real ones do.
    putBigEndian16(&p[4], static_cast<std::uint16_t>(s.seq));  // identification differs per packet
    p[6] = 0x40;                                               // DF
    p[8] = 64;
    p[9] = s.proto;
    const std::uint8_t addrs[8] = {10, 213, 1, 1, 10, 213, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  }
  std::uint8_t* t = &p[ip];
  putBigEndian16(t, s.srcPort);
  putBigEndian16(t + 2, 5201);
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(s.seq >> (24 - 8 * i));
  t[11] = 7;  // acknowledgement number
  t[12] = 5 << 4;
  t[13] = s.flags;
  putBigEndian16(t + 14, s.window);
  // Each payload byte is the low byte of its own sequence number, so a joined payload out of order
  // or missing a piece compares unequal.
  for (std::size_t i = 0; i < s.payload; ++i) p[ip + 20 + i] = static_cast<std::uint8_t>(s.seq + i);
  seal(p, s.v6);
  // Flipped after sealing, so the TCP checksum no longer verifies.
  if (s.damaged) p.back() ^= 0xff;
  return p;
}

// Segments of `sizes` bytes that follow each other from sequence number 1000.
std::vector<Seg> run(const std::vector<std::size_t>& sizes, Seg base = {}) {
  // Each segment starts where the last one ended: sizes {1000, 1000, 400} give sequence numbers
  // 1000, 2000 and 3000.
  std::vector<Seg> out;
  std::uint32_t seq = base.seq;
  for (std::size_t n : sizes) {
    Seg s = base;
    s.seq = seq;
    s.payload = n;
    seq += static_cast<std::uint32_t>(n);
    out.push_back(s);
  }
  return out;
}

// Counts the packets in each planned write as its parts less one, the extra part being the header
// that precedes the packet in a write.
std::vector<std::size_t> plannedRuns(TcpSegmentCoalescer& c, const std::vector<Bytes>& packets) {
  std::vector<TcpSegmentCoalescer::View> views;
  for (const auto& p : packets) views.emplace_back(p.data(), p.size());
  std::vector<std::size_t> counts;
  for (const auto& w : c.plan(views)) counts.push_back(w.size() - 1);
  return counts;
}

TEST(TcpSegmentCoalescer, JoinsOnlySegmentsThatFollowOnInOneFlow) {
  struct Case {
    std::string name;
    std::function<std::vector<Seg>()> segments;
    std::vector<std::size_t> writes;  // packets per write
  };
  const std::vector<Case> cases = {
      {"a run, the last one shorter",
       [] {
         return run({1000, 1000, 1000, 400});
       },
       {4}},
      {"a short one ends the run",
       [] {
         return run({1000, 1000, 400, 1000});
       },
       {3, 1}},
      {"a longer one starts anew",
       [] {
         // The 1400-byte segments cannot join a run of 1000-byte ones, so they start a run of
         // their own.
         return run({1000, 1000, 1400, 1400});
       },
       {2, 2}},
      {"a gap in the sequence",
       [] {
         auto s = run({1000, 1000, 1000, 1000});
         s[2].seq += 1;
         s[3].seq += 1;
         return s;
       },
       {2, 2}},
      {"PSH ends the run it closes",
       [] {
         auto s = run({1000, 1000, 1000, 1000});
         s[1].flags |= 0x08;
         return s;
       },
       {2, 2}},
      {"another flow in between",
       [] {
         auto s = run({1000, 1000, 1000});
         s[1].srcPort = 40001;
         return s;
       },
       {1, 1, 1}},
      {"a window update",
       [] {
         auto s = run({1000, 1000, 1000});
         s[2].window = 501;
         return s;
       },
       {2, 1}},
      {"SYN, FIN and RST are written alone",
       [] {
         // With the FIN and RST writes between them, the two plain ACK segments are no longer
         // adjacent, so they are written alone too.
         auto s = run({1000, 1000, 1000, 1000});
         s[1].flags = 0x11;  // FIN
         s[3].flags = 0x04;  // RST
         return s;
       },
       {1, 1, 1, 1}},
      {"a damaged segment is not joined",
       [] {
         auto s = run({1000, 1000, 1000, 1000});
         // The segment after the damaged one follows it in sequence but has nothing to join, so it
         // goes alone.
         s[2].damaged = true;
         return s;
       },
       {2, 1, 1}},
      {"not TCP",
       [] {
         auto s = run({1000, 1000});
         for (auto& x : s) x.proto = 17;
         return s;
       },
       {1, 1}},
      {"IPv6",
       [] {
         return run({1200, 1200, 1200}, Seg{.v6 = true});
       },
       {3}},
      {"at most 64 KiB per write", [] { return run(std::vector<std::size_t>(50, 1400)); }, {46, 4}},
  };
  // One coalescer serves every case, so the expectations hold only if a plan keeps nothing from
  // the previous case's packets.
  TcpSegmentCoalescer c;
  for (const auto& k : cases) {
    std::vector<Bytes> packets;
    for (const auto& s : k.segments()) packets.push_back(segment(s));
    EXPECT_EQ(plannedRuns(c, packets), k.writes) << k.name;
  }
}

// What the kernel makes of a joined write: one packet whose headers are right once it has
// finished the checksum the way the header asks.
TEST(TcpSegmentCoalescer, AJoinedRunIsOneValidPacketWithAPartialChecksum) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // 1300 + 1300 + 700 bytes: two full-size segments, then a shorter last one that may still
    // close the run.
    auto segs = run({1300, 1300, 700}, Seg{.v6 = v6});
    segs[2].flags |= 0x08;  // PSH on the last: carried over
    std::vector<Bytes> packets;
    for (const auto& s : segs) packets.push_back(segment(s));
    TcpSegmentCoalescer c;
    std::vector<TcpSegmentCoalescer::View> views;
    for (const auto& p : packets) views.emplace_back(p.data(), p.size());
    // The parts point into packets, so those buffers must outlive the reading of the write below.
    const auto& writes = c.plan(views);
    ASSERT_EQ(writes.size(), 1u);
    Bytes joined;
    for (const iovec& part : writes[0]) {
      const auto* b = static_cast<const std::uint8_t*>(part.iov_base);
      joined.insert(joined.end(), b, b + part.iov_len);
    }
    const std::size_t ip = v6 ? 40 : 20;
    // The fields of the 10-byte header before the packet are in host byte order, unlike the
    // packet's own.
    auto host16 = [&](std::size_t at) {
      std::uint16_t v;
      std::memcpy(&v, &joined[at], 2);
      return v;
    };
    EXPECT_EQ(joined[0], 1);           // the checksum is left to the kernel
    EXPECT_EQ(joined[1], v6 ? 4 : 1);  // TCPv6 / TCPv4 segmentation
    EXPECT_EQ(host16(2), ip + 20);     // header length
    // The size the kernel cuts the payload back into: 1300, 1300, and then the 700 that remain.
    EXPECT_EQ(host16(4), 1300);        // segment size
    EXPECT_EQ(host16(6), ip);          // checksum start
    EXPECT_EQ(host16(8), 16);          // checksum offset
    Bytes packet(joined.begin() + 10, joined.end());
    // One 20-byte TCP header and 3300 payload bytes after the IP header.
    ASSERT_EQ(packet.size(), ip + 20 + 3300);
    if (v6) {
      EXPECT_EQ(be16(&packet[4]), 20 + 3300);
    } else {
      EXPECT_EQ(be16(&packet[2]), packet.size());
      // A header whose checksum is right sums to all ones, so its complement is 0.
      EXPECT_EQ(checksumOf(checksumSum(packet.data(), 20)), 0);  // header checksum valid
    }
    // ACK (0x10) with PSH (0x08), which is taken from the last segment of the run.
    EXPECT_EQ(packet[ip + 13], 0x18);  // ACK | PSH
    Bytes payload;
    for (const auto& p : packets) payload.insert(payload.end(), p.begin() + ip + 20, p.end());
    EXPECT_EQ(Bytes(packet.begin() + ip + 20, packet.end()), payload);
    // The kernel sums the segment over the pseudo-header sum in the field and stores the
    // complement; the result must verify like any received segment.
    putBigEndian16(&packet[ip + 16],
                   checksumOf(checksumSum(packet.data() + ip, packet.size() - ip)));
    // Checked as a receiver checks it: sum over the segment and its pseudo-header, complemented,
    // comes to 0.
    EXPECT_EQ(checksumOf(checksumSum(packet.data() + ip, packet.size() - ip, pseudo(packet, v6))),
              0);
  }
}

}  // namespace
}  // namespace tesk::platform
