/*
 * Tests the codec that frames IP packets for the tunnel, which puts a four-byte family header
 * before each packet and checks it when a datagram comes back. The first test checks the header
 * value for each family and that decode returns the packet unchanged. The second test lists
 * malformed datagrams and packets that must be refused, then checks the shortest packets that are
 * still accepted.
 */
#include "ovpn/TunPacketCodec.hpp"

#include <gtest/gtest.h>

namespace ovpn {
namespace {

TEST(TunPacketCodec, FramesBothFamiliesWithTheirWireValues) {
  Bytes v4(20, 0);
  v4[0] = 0x45;
  Bytes v6(40, 0);
  v6[0] = 0x60;
  auto d4 = TunPacketCodec::encode(v4);
  auto d6 = TunPacketCodec::encode(v6);
  ASSERT_TRUE(d4 && d6);
  // The header is the family as a four-byte big-endian number: 2 for a packet whose first byte is
  // 0x45, and 30 for one starting with 0x60.
  EXPECT_EQ(Bytes(d4->begin(), d4->begin() + 4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(Bytes(d6->begin(), d6->begin() + 4), (Bytes{0, 0, 0, 30}));
  // Decoding removes the four header bytes, so the result must equal the 40-byte packet that was
  // encoded.
  auto back = TunPacketCodec::decode(*d6);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), v6);
}

// A datagram of `family` whose packet is `size` bytes starting with `first`.
Bytes runt(std::uint8_t family, std::uint8_t first, std::size_t size) {
  // For example, runt(2, 0x45, 19) gives 23 bytes: the header {0,0,0,2}, then 0x45 and 18 zero
  // bytes.
  Bytes out = {0, 0, 0, family, first};
  out.resize(4 + size, 0);
  return out;
}

TEST(TunPacketCodec, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  // Every byte starts as 0x45, so the packet looks like IPv4. The next two lines then write the
  // family-2 header, which leaves length as the only fault: the packet is 65536 bytes.
  Bytes tooLong(4 + 65536, 0x45);
  tooLong[0] = tooLong[1] = tooLong[2] = 0;
  tooLong[3] = 2;
  std::vector<Case> cases = {
      {"empty", {}},
      {"header only", {0, 0, 0, 2}},
      {"family 10 (Linux AF_INET6)", {0, 0, 0, 10, 0x60}},
      {"family 1", {0, 0, 0, 1, 0x45}},
      {"v6 nibble with family 2", {0, 0, 0, 2, 0x60}},
      {"v4 nibble with family 30", {0, 0, 0, 30, 0x45}},
      {"too long", tooLong},
      {"IPv4 runt of 1 byte", {0, 0, 0, 2, 0x45}},
      {"IPv4 runt of 19 bytes", runt(2, 0x45, 19)},
      {"IPv6 runt of 39 bytes", runt(30, 0x60, 39)},
  };
  for (const auto& c : cases) EXPECT_FALSE(TunPacketCodec::decode(c.datagram)) << c.name;
  EXPECT_FALSE(TunPacketCodec::encode(Bytes{}));
  EXPECT_FALSE(TunPacketCodec::encode(Bytes{0x12, 0}));
  EXPECT_FALSE(TunPacketCodec::encode(Bytes(19, 0x45)));
  // These are the accepted boundaries: 20 bytes for IPv4 and 40 for IPv6, one byte more than the
  // refused runts above.
  EXPECT_TRUE(TunPacketCodec::decode(runt(2, 0x45, 20)));
  EXPECT_TRUE(TunPacketCodec::decode(runt(30, 0x60, 40)));
}

}  // namespace
}  // namespace ovpn
