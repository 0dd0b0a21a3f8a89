/*
 * Tests the PPP frame codec and the PPP control packet codec. A table of byte strings is decoded:
 * each valid case must give the expected frame and encode back to the same bytes, and each invalid
 * case must throw SSTPPPPError. Encoding is also checked to refuse the protocol numbers that
 * decoding refuses, and to refuse oversized payloads.
 */
#include <gtest/gtest.h>

#include <optional>

#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"

namespace tesk {
namespace {

using sstp::Bytes;

TEST(SSTPPPPFrameTest, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<SSTPPPPFrame> expected;
  };
  // 4 header bytes (FF 03 and a two-byte protocol) plus 4087 payload bytes make 4091, the largest
  // frame that decodes; adding one byte gives the 4092-byte failing case.
  Bytes longest{0xFF, 0x03, 0x00, 0x21};
  longest.resize(4091, 0x45);
  Bytes tooLong = longest;
  tooLong.push_back(0);
  const Case cases[] = {
      {"empty payload", {0xFF, 0x03, 0xC0, 0x21}, SSTPPPPFrame{0xC021, {}}},
      {"IPv4", {0xFF, 0x03, 0x00, 0x21, 0x45}, SSTPPPPFrame{0x0021, {0x45}}},
      {"4091 bytes", longest, SSTPPPPFrame{0x0021, Bytes(4087, 0x45)}},
      {"4092 bytes", tooLong, std::nullopt},
      {"3 bytes", {0xFF, 0x03, 0xC0}, std::nullopt},
      {"protocol 0x00FF", {0xFF, 0x03, 0x00, 0xFF}, std::nullopt},
      {"protocol 0x0020", {0xFF, 0x03, 0x00, 0x20}, std::nullopt},
      {"protocol 0x0121", {0xFF, 0x03, 0x01, 0x21}, std::nullopt},
      {"no address and control", {0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}, std::nullopt},
      {"address only", {0xFF, 0xC0, 0x21, 0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected) {
      EXPECT_EQ(SSTPPPPFrame::decode(c.bytes), *c.expected);
      // Re-encoding must reproduce the input exactly, so encoding always writes the FF 03 address
      // and control bytes before the protocol.
      EXPECT_EQ(c.expected->encoded(), c.bytes);
    } else {
      EXPECT_THROW((void)SSTPPPPFrame::decode(c.bytes), SSTPPPPError);
    }
  }
  // The same three protocol numbers that decoding rejects must also be refused by encoding.
  for (std::uint16_t bad : {0x00FF, 0x0020, 0x0121})
    EXPECT_THROW((void)(SSTPPPPFrame{bad, {}}.encoded()), SSTPPPPError) << bad;
  // 4 + 4088 = 4092 bytes, one past the accepted size.
  EXPECT_THROW((void)(SSTPPPPFrame{0x0021, Bytes(4088)}.encoded()), SSTPPPPError);
}

TEST(PPPControlPacketTest, LengthField) {
  // The length field 0x000A = 10 includes the 4-byte header, so only 6 payload bytes are taken and
  // the trailing 9s are ignored.
  EXPECT_EQ(PPPControlPacket::decode(Bytes{1, 7, 0, 10, 1, 2, 3, 4, 5, 6, 9, 9, 9, 9}),
            (PPPControlPacket{1, 7, {1, 2, 3, 4, 5, 6}}));
  // A length of 3 is shorter than the 4-byte header itself.
  EXPECT_THROW((void)PPPControlPacket::decode(Bytes{1, 7, 0, 3}), SSTPPPPError);
  // A length of 6 claims 2 payload bytes, but only 1 is present.
  EXPECT_THROW((void)PPPControlPacket::decode(Bytes{1, 7, 0, 6, 1}), SSTPPPPError);
  EXPECT_THROW((void)PPPControlPacket::decode(Bytes{1, 7, 0}), SSTPPPPError);
  // 4 + 4087 = 4091 = 0x0FFB, written big-endian at bytes 2 and 3.
  const Bytes full = PPPControlPacket{2, 1, Bytes(4087, 0)}.encoded();
  ASSERT_EQ(full.size(), 4091u);
  EXPECT_EQ(full[2], 0x0F);
  EXPECT_EQ(full[3], 0xFB);
  EXPECT_THROW((void)PPPControlPacket({2, 1, Bytes(4088, 0)}).encoded(), SSTPPPPError);
}

}  // namespace
}  // namespace tesk
