/*
 * Tests how SSTPBindingRequest::decode reads a Call Connect Ack and how
 * SSTPCryptoBinding::callConnected builds the 112-byte Call Connected packet from that request, a
 * certificate and the authenticated keys. ack() builds the Ack. errorOf() turns an SSTPPPPError
 * into its name, so table cases compare outcomes as plain strings. The packet checks compare fixed
 * hex, and the MAC is also recomputed locally with crypto::hmacSha256 over the packet with its MAC
 * field zeroed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPCryptoBinding.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {
namespace {

using testing::fromHex;
using testing::toHex;

// The HLAK of the RFC 2759 / RFC 3079 sample exchange (client send key, then receive key).
const auto kHLAK = fromHex("D5F0E9521E3EA9589645E86051C82226 8B7CDC149B993A1BA118CB153F56DCCB");

// The attribute value is 36 bytes: three copies of reserved, then the hash bitmask, then a 32-byte
// nonce counting 0 through 31.
SSTPPacket ack(std::uint8_t bitmask, std::uint8_t reserved = 0) {
  sstp::Bytes value{reserved, reserved, reserved, bitmask};
  for (int i = 0; i < 32; ++i) value.push_back(static_cast<std::uint8_t>(i));
  return SSTPPacket::control(SSTPMessage::connectAck, {{4, value}});
}

// Returns "ok" when action completes, otherwise the SSTPPPPError's what() text; any other
// exception type escapes and fails the test.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const SSTPPPPError& e) {
    return e.what();
  }
}

TEST(SSTPCryptoBindingTest, RFCInputsGiveTheIndependentlyComputedMAC) {
  // Expected values computed with Python's hashlib and hmac from the same inputs.
  EXPECT_EQ(toHex(SSTPCryptoBinding::compoundMACKey(kHLAK)),
            "150707E682B16F4CA9430560C562894AFD10050DB4182D35C3E9E06284445271");
  const auto request = SSTPBindingRequest::decode(ack(0x02));
  const auto certificate = fromHex("3003020105");
  const SSTPAuthenticatedKeys keys{platform::SecretBytes(kHLAK)};
  const sstp::Bytes packet = SSTPCryptoBinding::callConnected(request, certificate, keys).encoded();
  // 112 bytes are 16 bytes of packet and attribute headers followed by three 32-byte fields: the
  // echoed nonce at 16, the certificate hash at 48 and the MAC at 80.
  ASSERT_EQ(packet.size(), 112u);
  EXPECT_EQ(toHex(sstp::ByteView(packet).first(16)), "10010070000400010003006800000002");
  EXPECT_EQ(toHex(sstp::ByteView(packet).subspan(16, 32)),
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  // The certificate field holds the SHA-256 of the whole certificate passed in.
  EXPECT_EQ(toHex(sstp::ByteView(packet).subspan(48, 32)), toHex(crypto::sha256(certificate)));
  EXPECT_EQ(toHex(sstp::ByteView(packet).subspan(80, 32)),
            "2F8DA2468B28C1C065CCDC911825B0DC9684ABC0F3C361051C5B5FA3B5DF01A7");
  // The MAC covers the packet with its own field zeroed; the same inputs give the same packet.
  sstp::Bytes zeroed = packet;
  // Zeroing from offset 80 to the end rebuilds the MAC input, so an HMAC-SHA256 under the compound
  // MAC key must equal the stored MAC.
  std::fill(zeroed.begin() + 80, zeroed.end(), 0);
  const auto cmk = SSTPCryptoBinding::compoundMACKey(kHLAK);
  EXPECT_EQ(toHex(crypto::hmacSha256(cmk, zeroed)), toHex(sstp::ByteView(packet).subspan(80)));
  // A second call with the same inputs gives identical bytes, so nothing random enters the packet.
  EXPECT_EQ(SSTPCryptoBinding::callConnected(request, certificate, keys).encoded(), packet);
}

// Bitmask 0x03 and 0x02 both carry SHA-256 and are accepted, even with the reserved bytes set to
// 0xFF. Bitmasks 0x01 and 0x00 lack SHA-256 and give unsupportedAuthentication. A wrong attribute
// count, attribute id, value length, message type or packet kind is malformed.
TEST(SSTPCryptoBindingTest, AcknowledgementTable) {
  const std::string malformed = "SSTPPPPError.malformed";
  auto twoAttributes = ack(0x02);
  twoAttributes.attributes.push_back(twoAttributes.attributes[0]);
  auto otherID = ack(0x02);
  otherID.attributes[0].id = 5;
  auto short35 = ack(0x02);
  // Dropping the last nonce byte leaves a 35-byte value instead of 36.
  short35.attributes[0].value.pop_back();
  auto nak = ack(0x02);
  nak.message = SSTPMessage::connectNak;
  const std::pair<const char*, std::pair<SSTPPacket, std::string>> cases[] = {
      {"SHA-256 and SHA-1", {ack(0x03), "ok"}},
      {"SHA-256 with reserved bytes set", {ack(0x02, 0xFF), "ok"}},
      {"SHA-1 only", {ack(0x01), "SSTPPPPError.unsupportedAuthentication"}},
      {"no hash", {ack(0x00), "SSTPPPPError.unsupportedAuthentication"}},
      {"two attributes", {twoAttributes, malformed}},
      {"attribute id 5", {otherID, malformed}},
      {"35-byte value", {short35, malformed}},
      {"Call Connect Nak", {nak, malformed}},
      {"data packet", {SSTPPacket::data({1}), malformed}},
  };
  for (const auto& [what, c] : cases)
    EXPECT_EQ(errorOf([&] { (void)SSTPBindingRequest::decode(c.first); }), c.second) << what;
  // The decoded nonce is the last 32 bytes of the value, past the reserved bytes and the bitmask.
  EXPECT_EQ(toHex(SSTPBindingRequest::decode(ack(0x03)).nonce),
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
}

// Certificates of 1 through 65536 bytes are accepted, while 0 and 65537 bytes are malformed. Key
// material of 31 bytes is also malformed, whereas the 32-byte HLAK used elsewhere is accepted.
TEST(SSTPCryptoBindingTest, CertificateAndKeyLimits) {
  const auto request = SSTPBindingRequest::decode(ack(0x02));
  const SSTPAuthenticatedKeys keys{platform::SecretBytes(kHLAK)};
  EXPECT_EQ(
      errorOf([&] { (void)SSTPCryptoBinding::callConnected(request, sstp::Bytes(1, 0x30), keys); }),
      "ok");
  EXPECT_EQ(errorOf([&] {
              (void)SSTPCryptoBinding::callConnected(request, sstp::Bytes(65536, 0x30), keys);
            }),
            "ok");
  for (std::size_t size : {std::size_t{0}, std::size_t{65537}})
    EXPECT_EQ(errorOf([&] {
                (void)SSTPCryptoBinding::callConnected(request, sstp::Bytes(size, 0x30), keys);
              }),
              "SSTPPPPError.malformed")
        << size;
  const SSTPAuthenticatedKeys shortKeys{platform::SecretBytes(sstp::Bytes(31, 1))};
  EXPECT_EQ(errorOf([&] {
              (void)SSTPCryptoBinding::callConnected(request, sstp::Bytes(5, 1), shortKeys);
            }),
            "SSTPPPPError.malformed");
}

}  // namespace
}  // namespace tesk
