#include "ovpn/TunPacketCodec.hpp"

#include <gtest/gtest.h>

namespace ovpn {
namespace {

TEST(TunPacketCodec, FramesBothFamiliesWithTheirWireValues) {
  Bytes v4 = {0x45, 0, 0, 20};
  Bytes v6 = {0x60, 0, 0, 0};
  auto d4 = TunPacketCodec::encode(v4);
  auto d6 = TunPacketCodec::encode(v6);
  ASSERT_TRUE(d4 && d6);
  EXPECT_EQ(Bytes(d4->begin(), d4->begin() + 4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(Bytes(d6->begin(), d6->begin() + 4), (Bytes{0, 0, 0, 30}));
  auto back = TunPacketCodec::decode(*d6);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), v6);
}

TEST(TunPacketCodec, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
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
  };
  for (const auto& c : cases) EXPECT_FALSE(TunPacketCodec::decode(c.datagram)) << c.name;
  EXPECT_FALSE(TunPacketCodec::encode(Bytes{}));
  EXPECT_FALSE(TunPacketCodec::encode(Bytes{0x12, 0}));
}

}  // namespace
}  // namespace ovpn
