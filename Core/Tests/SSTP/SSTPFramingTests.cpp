/*
 * Tests SSTP packet framing. SSTPPacket encodes and decodes single packets: a 4-byte header
 * holding version 0x10, a byte whose low bit marks control packets, and a 12-bit total length.
 * Control packets add a message type, an attribute count and attributes, each with a 4-byte header
 * plus its value. SSTPStreamDecoder collects arbitrary chunks of a byte stream and returns each
 * packet once it is complete. outcomeOf maps a thrown SSTPFramingError to its name. The stream
 * decoder's failures are final.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TeskCore/sstp/SSTPFramingError.hpp"
#include "TeskCore/sstp/SSTPPacket.hpp"
#include "TeskCore/sstp/SSTPStreamDecoder.hpp"

namespace tesk {
namespace {

using sstp::Bytes;

// Runs `action` and names its outcome: "ok" or the framing error's kind.
std::string outcomeOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const SSTPFramingError& e) {
    return e.what();
  }
}

// An echo request with no attributes is 8 bytes: header 0x10 0x01, length 8, message type 8 and
// attribute count 0. The largest packet is 4095 bytes (0x0FFF): a data packet with a 4091-byte
// payload, or a control packet with one attribute of 8 + 4 + 4083 bytes.
TEST(SSTPPacketTest, EncodingLimits) {
  EXPECT_EQ(SSTPPacket::control(SSTPMessage::echoRequest).encoded(),
            (Bytes{0x10, 0x01, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00}));
  const Bytes full = SSTPPacket::data(Bytes(4091, 0xAB)).encoded();
  ASSERT_EQ(full.size(), 4095u);
  EXPECT_EQ(full[2], 0x0F);
  EXPECT_EQ(full[3], 0xFF);
  EXPECT_EQ(SSTPPacket::control(SSTPMessage::connected, {{3, Bytes(4083, 1)}}).encoded().size(),
            4095u);

  const std::string invalid = "SSTPFramingError.invalidPacket";
  // One byte more in either form (a 4092-byte payload or a 4084-byte value) pushes the length past
  // 4095 and fails with invalidPacket.
  EXPECT_EQ(outcomeOf([] { (void)SSTPPacket::data(Bytes(4092)).encoded(); }), invalid);
  EXPECT_EQ(outcomeOf([] {
              (void)SSTPPacket::control(SSTPMessage::abort, {{3, Bytes(4084)}}).encoded();
            }),
            invalid);
  // Empty attributes still take 4 bytes each. 1021 of them give 8 + 4084 = 4092 bytes, while 1022
  // would give 4096.
  const std::vector<SSTPAttribute> empty1021(1021, SSTPAttribute{7, {}});
  EXPECT_EQ(SSTPPacket::control(SSTPMessage::abort, empty1021).encoded().size(), 4 + 4 + 4084u);
  auto empty1022 = empty1021;
  empty1022.push_back({7, {}});
  EXPECT_EQ(outcomeOf([&] { (void)SSTPPacket::control(SSTPMessage::abort, empty1022).encoded(); }),
            invalid);
  // Two attributes that fit alone but not together.
  EXPECT_EQ(outcomeOf([] {
              (void)SSTPPacket::control(SSTPMessage::abort, {{1, Bytes(2000)}, {2, Bytes(2084)}})
                  .encoded();
            }),
            invalid);
}

// Bytes 1 with the low bit clear (0x00, 0xFE) decode as data, and those with it set (0x01, 0x03)
// decode as control. The top four length bits are ignored, both in the packet header and in
// attribute headers. The declared length must equal the byte count exactly. Attribute lengths
// below 4, or lengths that leave bytes over or run past the end, are rejected, as is a count
// needing more attributes than fit. Message types 0 and 10 are refused.
TEST(SSTPPacketTest, DecodingTable) {
  const SSTPPacket withAttribute = SSTPPacket::control(SSTPMessage::connectAck, {{4, {1, 2, 3}}});
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<SSTPPacket> expected;  // none: invalidPacket
  };
  const Case cases[] = {
      {"3 bytes", {0x10, 0x00, 0x00}, std::nullopt},
      {"4096 bytes", Bytes(4096, 0x10), std::nullopt},
      {"empty data packet", {0x10, 0x00, 0x00, 0x04}, SSTPPacket::data({})},
      {"version 0x11", {0x11, 0x00, 0x00, 0x04}, std::nullopt},
      {"length one short", {0x10, 0x00, 0x00, 0x04, 0xAA}, std::nullopt},
      {"length one long", {0x10, 0x00, 0x00, 0x06, 0xAA}, std::nullopt},
      {"byte 1 0xFE is data", {0x10, 0xFE, 0x00, 0x05, 0xAA}, SSTPPacket::data({0xAA})},
      {"byte 1 0x03 is control",
       {0x10, 0x03, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00},
       SSTPPacket::control(SSTPMessage::echoRequest)},
      {"reserved length bits ignored",
       {0x10, 0x01, 0xF0, 0x08, 0x00, 0x09, 0x00, 0x00},
       SSTPPacket::control(SSTPMessage::echoResponse)},
      {"control shorter than 8", {0x10, 0x01, 0x00, 0x06, 0x00, 0x08}, std::nullopt},
      {"message type 0", {0x10, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
      {"message type 10", {0x10, 0x01, 0x00, 0x08, 0x00, 0x0A, 0x00, 0x00}, std::nullopt},
      {"attribute", withAttribute.encoded(), withAttribute},
      {"attribute ends before the packet",
       {0x10, 0x01, 0x00, 0x0F, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x06, 1, 2, 0xEE},
       std::nullopt},
      {"attribute runs past the packet",
       {0x10, 0x01, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x08, 1, 2},
       std::nullopt},
      {"attribute length 3",
       {0x10, 0x01, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03},
       std::nullopt},
      {"attribute length reserved bits ignored",
       {0x10, 0x01, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0xF0, 0x04},
       SSTPPacket::control(SSTPMessage::connectAck, {{4, {}}})},
      {"count larger than the room",
       {0x10, 0x01, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x02, 0, 4, 0, 4},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with an expected packet must decode equal to it, and all others must throw
    // invalidPacket.
    if (c.expected) {
      EXPECT_EQ(SSTPPacket::decode(c.bytes), *c.expected);
    } else {
      EXPECT_EQ(outcomeOf([&] { (void)SSTPPacket::decode(c.bytes); }),
                "SSTPFramingError.invalidPacket");
    }
  }
}

// Two packets are split into three chunks at every first cut, with second cuts stepped by 7 from
// it. Every split must yield both packets exactly once, in order, with nothing left buffered.
TEST(SSTPStreamDecoderTest, TwoPacketsCutAtEveryPositionComeBackOnceInOrder) {
  const SSTPPacket first = SSTPPacket::control(SSTPMessage::connectAck, {{4, Bytes(36, 0x5A)}});
  const SSTPPacket second = SSTPPacket::data({0xFF, 0x03, 0xC0, 0x21, 1, 2, 3});
  Bytes stream = first.encoded();
  const Bytes tail = second.encoded();
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
      SSTPStreamDecoder decoder;
      std::vector<SSTPPacket> got;
      for (auto [from, to] :
           {std::pair{std::size_t{0}, cut}, std::pair{cut, cut2}, std::pair{cut2, stream.size()}}) {
        auto packets = decoder.append(sstp::ByteView(stream).subspan(from, to - from));
        got.insert(got.end(), packets.begin(), packets.end());
      }
      ASSERT_EQ(got, (std::vector<SSTPPacket>{first, second})) << "cuts " << cut << ", " << cut2;
      EXPECT_EQ(decoder.buffered(), 0u);
    }
  }
  // Byte by byte: each packet arrives with its last byte.
  SSTPStreamDecoder decoder;
  std::vector<std::size_t> arrivals;
  for (std::size_t i = 0; i < stream.size(); ++i)
    if (!decoder.append(sstp::ByteView(stream).subspan(i, 1)).empty()) arrivals.push_back(i);
  // Fed one byte at a time, the first packet appears at index first.encoded().size() - 1 and the
  // second at the final index, never earlier.
  EXPECT_EQ(arrivals, (std::vector<std::size_t>{first.encoded().size() - 1, stream.size() - 1}));
}

TEST(SSTPStreamDecoderTest, FailuresAreFinal) {
  const Bytes valid = SSTPPacket::data({1}).encoded();
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;  // the last one fails
    std::string error;
  };
  // 16 × 4095 = 65520, so the last payload is 65536 − 65520 − 4 = 12 bytes.
  Bytes exactly64k;  // 16 packets of 4095 bytes and one of 4016 bytes
  for (int i = 0; i < 16; ++i) {
    const Bytes p = SSTPPacket::data(Bytes(4091, 1)).encoded();
    exactly64k.insert(exactly64k.end(), p.begin(), p.end());
  }
  const Bytes last = SSTPPacket::data(Bytes(65536 - exactly64k.size() - 4, 2)).encoded();
  exactly64k.insert(exactly64k.end(), last.begin(), last.end());
  ASSERT_EQ(exactly64k.size(), 65536u);
  // A single chunk of exactly 65536 bytes is within the buffer limit and yields all 17 packets,
  // whereas 65537 bytes fail with bufferLimit.
  EXPECT_EQ(SSTPStreamDecoder().append(exactly64k).size(), 17u);

  // In the last case the whole append throws, so the valid packet ahead of the bad header is not
  // handed back.
  const Case cases[] = {
      {"chunk of 65537 bytes", {Bytes(65537, 0x10)}, "SSTPFramingError.bufferLimit"},
      {"wrong version", {{0x20, 0x00, 0x00, 0x04}}, "SSTPFramingError.invalidPacket"},
      {"length below 4", {{0x10, 0x00, 0x00, 0x03}}, "SSTPFramingError.invalidPacket"},
      {"undecodable packet",
       {{0x10, 0x01, 0x00, 0x08, 0, 0, 0, 0}},
       "SSTPFramingError.invalidPacket"},
      {"good packet then a bad one in one chunk",
       {[&] {
         Bytes b = valid;
         b.insert(b.end(), {0x20, 0, 0, 4});
         return b;
       }()},
       "SSTPFramingError.invalidPacket"},
  };
  // After each failure the decoder reports failed(), has dropped its buffer, and refuses even a
  // valid packet with invalidPacket.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSTPStreamDecoder decoder;
    EXPECT_EQ(outcomeOf([&] {
                for (const auto& chunk : c.chunks) (void)decoder.append(chunk);
              }),
              c.error);
    EXPECT_TRUE(decoder.failed());
    EXPECT_EQ(decoder.buffered(), 0u);
    EXPECT_EQ(outcomeOf([&] { (void)decoder.append(valid); }), "SSTPFramingError.invalidPacket");
  }
}

}  // namespace
}  // namespace tesk
