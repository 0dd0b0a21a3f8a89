// The packet codec: the framing of a packet behind its family number.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "OVPacketBridgeFixture.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"

namespace tesk::testing {
namespace {

// Runs the call and expects it to throw an OVFailure of kind invalidMaterial; a normal return is
// reported as "accepted", and an exception of any other type is not caught here, so it leaves the
// test.
void expectInvalid(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "accepted";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::invalidMaterial);
  }
}

TEST(OVPacketCodec, FramesOnePacketBehindTheFamilyNumber) {
  // The packet's 65535 bytes follow a 4-byte header, which gives 65539, and the family 30 sits in
  // the header's last byte as 0x1E.
  const auto datagram = OVPacketCodec::encode(packet(0x60, 65535), 30);
  ASSERT_EQ(datagram.size(), 65539u);
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 5), (Bytes{0, 0, 0, 0x1E, 0x60}));
  const auto [decoded, family] = OVPacketCodec::decode(datagram);
  EXPECT_EQ(family, 30);
  EXPECT_EQ(decoded, packet(0x60, 65535));

  // The smallest packets are the fixed headers; anything shorter is a runt.
  for (const auto& [family, first, size] : {std::tuple{2, 0x45, 20}, std::tuple{30, 0x60, 40}}) {
    // Each case builds a datagram holding the header and the smallest packet for that family,
    // decodes it, and then takes off one byte so that it is one byte short.
    Bytes datagram = {0, 0, 0, static_cast<std::uint8_t>(family)};
    const Bytes smallest = packet(static_cast<std::uint8_t>(first), static_cast<std::size_t>(size));
    datagram.insert(datagram.end(), smallest.begin(), smallest.end());
    EXPECT_EQ(OVPacketCodec::decode(datagram).first, smallest);
    EXPECT_FALSE(OVPacketCodec::isRunt(datagram));
    datagram.pop_back();
    EXPECT_TRUE(OVPacketCodec::isRunt(datagram));
    // The one-byte-short datagram is a runt, but decode still refuses it, and encode refuses the
    // same short packet.
    expectInvalid([&] { (void)OVPacketCodec::decode(datagram); });
    expectInvalid(
        [&] { (void)OVPacketCodec::encode(Bytes(datagram.begin() + 4, datagram.end()), family); });
  }
  EXPECT_TRUE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 2, 0x45}));
  // isRunt is true only when a known family and a matching version nibble come before a packet
  // that is present but too short; every other fault is not a runt.
  EXPECT_FALSE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 2}));            // no packet: framing fault
  EXPECT_FALSE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 30, 0x45, 0}));  // version against family
  EXPECT_FALSE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 10, 0x60, 0}));  // unknown family

  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 0, 2}); });
  // 65540 bytes is the 4-byte header plus 65536, one byte over the largest packet.
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes(65540, 0x45)); });
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 0, 30, 0x45}); });
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 0, 10, 0x60}); });
  // The low byte names IPv4, but a nonzero byte higher up in the header is still refused.
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 1, 2, 0x45}); });
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{}, 2); });
  // 65536 is one byte over the largest packet that encode accepts.
  expectInvalid([] { (void)OVPacketCodec::encode(packet(0x60, 65536), 30); });
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{0x45}, 0); });
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{0x45}, 10); });  // Linux's AF_INET6
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{0x60}, 2); });
}

}  // namespace
}  // namespace tesk::testing
