/*
 * Tests the key method 2 client encoder, the server reply decoder and the control message codec.
 * The client message is read back field by field: a zero u32, method byte 2, the key material,
 * then length-prefixed, NUL-terminated strings. serverMessage builds server replies in that same
 * layout, and their parsing is checked for incomplete prefixes and malformed fields. Control
 * messages are round-tripped, and their acks, truncation and payload rules are checked.
 */
#include "ovpn/KeyMethod2.hpp"

#include <gtest/gtest.h>

#include "ovpn/ControlMessage.hpp"

namespace ovpn {
namespace {

// Builds a server reply: a zero u32, method byte 2 and 64 filler bytes, then each string as a u16
// length that counts its NUL, followed by the text and the NUL.
Bytes serverMessage(const std::vector<std::string>& strings) {
  Bytes out;
  ByteWriter w(out);
  w.u32(0);
  w.u8(2);
  w.bytes(Bytes(64, 0x5a));
  for (const auto& s : strings) {
    w.u16(static_cast<std::uint16_t>(s.size() + 1));
    w.text(s);
    w.u8(0);
  }
  return out;
}

TEST(KeyMethod2, ClientMessageLayout) {
  KeyMethod2Client c;
  c.preMaster = Bytes(48, 1);
  c.random1 = Bytes(32, 2);
  c.random2 = Bytes(32, 3);
  c.options = "V4";
  c.user = "tesktcp-0123";
  c.password = "ticket";
  c.peerInfo = "IV_PROTO=142\n";
  Bytes m = c.encode();
  ByteReader r(m);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u8(), 2);
  // Skips preMaster (48 bytes) and the two 32-byte randoms, which come before the four strings.
  r.take(48 + 64);
  for (const std::string& s : {c.options, c.user, c.password, c.peerInfo}) {
    EXPECT_EQ(r.u16(), s.size() + 1);
    ByteView v = r.take(s.size() + 1);
    EXPECT_EQ(std::string(v.begin(), v.end() - 1), s);
    EXPECT_EQ(v.back(), 0);
  }
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
}

TEST(KeyMethod2, ServerReplyParsesOnlyWhenComplete) {
  Bytes full = serverMessage({"V4,tls-server", "", "", ""});
  full.insert(full.end(), {'P', 'U', 'S', 'H'});  // the next message may follow
  // Every prefix shorter than the message, from empty to one byte short, must report Incomplete
  // and never Malformed. The trailing "PUSH" is left out of the loop.
  for (std::size_t n = 0; n < full.size() - 4; ++n) {
    std::size_t used = 0;
    KeyMethod2Server::Parse why{};
    EXPECT_FALSE(KeyMethod2Server::decode(ByteView(full).first(n), used, why)) << n;
    EXPECT_EQ(why, KeyMethod2Server::Parse::Incomplete) << n;
  }
  std::size_t used = 0;
  KeyMethod2Server::Parse why{};
  auto m = KeyMethod2Server::decode(full, used, why);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->options, "V4,tls-server");
  // used counts only this message, which leaves the four trailing bytes for the next parser.
  EXPECT_EQ(used, full.size() - 4);
}

TEST(KeyMethod2, ServerReplyMalformed) {
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes wrongMethod = serverMessage({"V4", "", "", ""});
  wrongMethod[4] = 1;
  Bytes noNul = serverMessage({"V4", "", "", ""});
  // The offset is 4 + 1 + 64 + 2 + 2: the u32, the method byte, the filler, the options length and
  // the two bytes of "V4". It lands on the options' NUL.
  noNul[4 + 1 + 64 + 2 + 2] = 'x';  // the options' terminator
  Bytes innerNul = serverMessage({std::string("V\0", 2) + "4", "", "", ""});
  Bytes huge = serverMessage({"V4", "", "", ""});
  // Sets the high byte of the options length, so the length claims far more than the buffer holds.
  // The decoder must call this Malformed, not Incomplete.
  huge[4 + 1 + 64] = 0xff;  // options length 65xxx
  for (const auto& c : std::vector<Case>{{"method 1", wrongMethod},
                                         {"no terminator", noNul},
                                         {"NUL inside", innerNul},
                                         {"over-long string", huge}}) {
    std::size_t used = 0;
    KeyMethod2Server::Parse why{};
    EXPECT_FALSE(KeyMethod2Server::decode(c.data, used, why)) << c.name;
    EXPECT_EQ(why, KeyMethod2Server::Parse::Malformed) << c.name;
  }
}

TEST(ControlMessage, RoundTripAndBounds) {
  ControlMessage m;
  m.acks = {1, 2, 3};
  m.ackedSessionId = 0xabcdef;
  m.messageId = 9;
  m.payload = {7, 7};
  auto d = ControlMessage::decode(m.encode(), true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, m);

  ControlMessage tooMany;
  tooMany.acks = std::vector<std::uint32_t>(9, 1);
  tooMany.messageId = 0;
  // Nine acks encode, but decode rejects them.
  EXPECT_FALSE(ControlMessage::decode(tooMany.encode(), true));
  Bytes enc = m.encode();
  // Every prefix of the encoded message shorter than 25 bytes must fail to decode.
  for (std::size_t n = 0; n < 1 + 12 + 8 + 4; ++n) {
    EXPECT_FALSE(ControlMessage::decode(ByteView(enc).first(n), true)) << n;
  }
  ControlMessage ack;
  ack.acks = {4};
  ack.ackedSessionId = 1;
  // With false, a bare ack decodes, but one extra trailing byte makes it fail.
  EXPECT_TRUE(ControlMessage::decode(ack.encode(), false));
  Bytes ackWithPayload = ack.encode();
  ackWithPayload.push_back(0);
  EXPECT_FALSE(ControlMessage::decode(ackWithPayload, false));
}

}  // namespace
}  // namespace ovpn
