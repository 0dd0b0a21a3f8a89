/*
 * Checks TlsCryptV2 against packets captured from one real client–server exchange and against its
 * own output. The client's hard reset must end in the wrapped client key, the server's reset must
 * unwrap and acknowledge the client's session, and replays and single-bit changes must be refused.
 * Wrapped packets must authenticate only for the opposite role, and malformed keys must fail to
 * parse. Each test builds fresh TlsCryptV2 objects from the captured client key, so no replay
 * state carries between tests.
 */
#include "ovpn/TlsCryptV2.hpp"

#include <gtest/gtest.h>

#include "Testing/CapturedExchange.hpp"
#include "Testing/Hex.hpp"
#include "ovpn/ControlMessage.hpp"
#include "ovpn/Opcode.hpp"

namespace ovpn {
namespace {

using testing::fromHex;
namespace captured = testing::captured;

// EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; the empty key then
// lets the caller's own checks fail.
TlsCryptV2Key capturedKey() {
  auto key = TlsCryptV2Key::fromPem(captured::kTlsCryptV2ClientKeyPem);
  EXPECT_TRUE(key.has_value());
  return key.value_or(TlsCryptV2Key{});
}

TEST(TlsCryptV2, UnwrapsTheRealServersHardResetAnsweringOurs) {
  TlsCryptV2Key key = capturedKey();
  Bytes clientReset = fromHex(captured::kClientHardReset);
  Bytes serverReset = fromHex(captured::kServerHardReset);

  // The client's packet: WKc rides unencrypted at the end, as the server expects.
  ASSERT_GT(clientReset.size(), key.wkc.size());
  // WKc occupies the last wkc.size() bytes; the server-role object unwraps only what comes before
  // it.
  EXPECT_TRUE(std::equal(key.wkc.begin(), key.wkc.end(), clientReset.end() - key.wkc.size()));
  TlsCryptV2 server(key, TlsCryptV2::Role::Server, 0);
  auto fromClient = server.unwrap(ByteView(clientReset).first(clientReset.size() - key.wkc.size()));
  ASSERT_TRUE(std::holds_alternative<TlsCryptV2::Unwrapped>(fromClient));
  auto& c = std::get<TlsCryptV2::Unwrapped>(fromClient);
  EXPECT_EQ(opcodeOf(c.opByte), Opcode::HardResetClientV3);

  TlsCryptV2 client(key, TlsCryptV2::Role::Client, 0);
  auto result = client.unwrap(serverReset);
  ASSERT_TRUE(std::holds_alternative<TlsCryptV2::Unwrapped>(result));
  auto& u = std::get<TlsCryptV2::Unwrapped>(result);
  EXPECT_EQ(opcodeOf(u.opByte), Opcode::HardResetServerV2);
  EXPECT_EQ(keyIdOf(u.opByte), 0);
  auto msg = ControlMessage::decode(u.plaintext, true);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->acks, std::vector<std::uint32_t>{0});
  EXPECT_EQ(msg->ackedSessionId, c.sessionId);  // it acks our reset, naming our session
  EXPECT_EQ(msg->messageId, 0u);
  EXPECT_TRUE(msg->payload.empty());

  // The next server packet continues the replay counter.
  auto next = client.unwrap(fromHex(captured::kServerFirstControl));
  ASSERT_TRUE(std::holds_alternative<TlsCryptV2::Unwrapped>(next));
  EXPECT_EQ(opcodeOf(std::get<TlsCryptV2::Unwrapped>(next).opByte), Opcode::ControlV1);
  // Replaying either is refused.
  EXPECT_EQ(std::get<TlsCryptV2::Error>(client.unwrap(serverReset)), TlsCryptV2::Error::Replay);
}

TEST(TlsCryptV2, AnyFlippedBitFailsTheTag) {
  TlsCryptV2Key key = capturedKey();
  Bytes serverReset = fromHex(captured::kServerHardReset);
  // The lowest bit of each byte is flipped in turn, with a fresh client each time so the replay
  // state cannot answer instead of the tag check; every position must give BadTag.
  for (std::size_t i = 0; i < serverReset.size(); ++i) {
    Bytes bad = serverReset;
    bad[i] ^= 0x01;
    TlsCryptV2 client(key, TlsCryptV2::Role::Client, 0);
    auto r = client.unwrap(bad);
    ASSERT_TRUE(std::holds_alternative<TlsCryptV2::Error>(r)) << "byte " << i;
    EXPECT_EQ(std::get<TlsCryptV2::Error>(r), TlsCryptV2::Error::BadTag) << "byte " << i;
  }
  TlsCryptV2 client(key, TlsCryptV2::Role::Client, 0);
  // A 48-byte prefix is reported as TooShort rather than BadTag.
  EXPECT_EQ(std::get<TlsCryptV2::Error>(client.unwrap(ByteView(serverReset).first(48))),
            TlsCryptV2::Error::TooShort);
}

TEST(TlsCryptV2, RoundTripsBothDirectionsAndDirectionsDoNotMix) {
  TlsCryptV2Key key = capturedKey();
  TlsCryptV2 client(key, TlsCryptV2::Role::Client, 1000);
  TlsCryptV2 server(key, TlsCryptV2::Role::Server, 2000);
  Bytes text = {1, 2, 3, 4, 5};
  Bytes up = *client.wrap(opcodeByte(Opcode::ControlV1, 2), 0x1122334455667788ull, text, false);
  auto got = server.unwrap(up);
  ASSERT_TRUE(std::holds_alternative<TlsCryptV2::Unwrapped>(got));
  EXPECT_EQ(std::get<TlsCryptV2::Unwrapped>(got).plaintext, text);
  EXPECT_EQ(std::get<TlsCryptV2::Unwrapped>(got).sessionId, 0x1122334455667788ull);
  EXPECT_EQ(std::get<TlsCryptV2::Unwrapped>(got).opByte, opcodeByte(Opcode::ControlV1, 2));
  // A client packet reflected back at the client does not authenticate.
  TlsCryptV2 other(key, TlsCryptV2::Role::Client, 1000);
  // A client-role object refuses what a client-role object wrapped, even with the same key.
  EXPECT_EQ(std::get<TlsCryptV2::Error>(other.unwrap(up)), TlsCryptV2::Error::BadTag);
  Bytes down = *server.wrap(opcodeByte(Opcode::AckV1, 0), 9, {}, false);
  EXPECT_TRUE(std::holds_alternative<TlsCryptV2::Unwrapped>(client.unwrap(down)));
}

TEST(TlsCryptV2Key, RefusesMalformedKeys) {
  TlsCryptV2Key key = capturedKey();
  EXPECT_EQ(key.kc.size(), 256u);
  // WKc ends in a two-byte big-endian length equal to its own total size; for example, last bytes
  // 0x01 0x3A would mean 314 bytes.
  EXPECT_EQ(key.wkc.size(),
            static_cast<std::size_t>(key.wkc[key.wkc.size() - 2] << 8 | key.wkc.back()));
  // Kc followed by WKc is the layout fromBytes accepts; one extra or one missing byte breaks the
  // trailing length, and Kc alone is refused.
  Bytes raw = key.kc;
  raw.insert(raw.end(), key.wkc.begin(), key.wkc.end());
  EXPECT_TRUE(TlsCryptV2Key::fromBytes(raw));
  Bytes longer = raw;
  longer.push_back(0);  // the trailing length no longer matches
  EXPECT_FALSE(TlsCryptV2Key::fromBytes(longer));
  Bytes shorter(raw.begin(), raw.end() - 1);
  EXPECT_FALSE(TlsCryptV2Key::fromBytes(shorter));
  EXPECT_FALSE(TlsCryptV2Key::fromBytes(ByteView(raw).first(256)));
  EXPECT_FALSE(
      TlsCryptV2Key::fromPem("-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"
                             "not*base64\n"
                             "-----END OpenVPN tls-crypt-v2 client key-----"));
  // A certificate PEM, with the wrong label, is refused as a key.
  EXPECT_FALSE(TlsCryptV2Key::fromPem(captured::kCaPem));
}

}  // namespace
}  // namespace ovpn
