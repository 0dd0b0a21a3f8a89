/*
 * Reads the server's binding request from the Call Connect Acknowledge and builds the Call
 * Connected packet. `decode` accepts one 36-byte attribute: 4 header bytes whose last byte must
 * have the SHA-256 bit, then a 32-byte nonce. `callConnected` derives a compound MAC key from the
 * HLAK, hashes the server certificate, and encodes the packet with a zeroed MAC. It then writes
 * into the packet the HMAC-SHA256 of that encoding.
 */
#include "TeskCore/sstp/SSTPCryptoBinding.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

namespace {

constexpr std::uint8_t kBindingRequestAttribute = 4;
constexpr std::uint8_t kBindingAttribute = 3;
constexpr std::uint8_t kSHA256 = 0x02;

}  // namespace

SSTPBindingRequest SSTPBindingRequest::decode(const SSTPPacket& packet) {
  if (!packet.isControl || packet.message != SSTPMessage::connectAck ||
      packet.attributes.size() != 1 || packet.attributes[0].id != kBindingRequestAttribute ||
      packet.attributes[0].value.size() != 36)
    throw SSTPPPPError(SSTPPPPError::malformed);
  const auto& value = packet.attributes[0].value;
  // The fourth byte is a bit set; only the SHA-256 bit has to be present.
  if ((value[3] & kSHA256) == 0) throw SSTPPPPError(SSTPPPPError::unsupportedAuthentication);
  SSTPBindingRequest request;
  // Bytes 4 to 35 fill the 32-byte nonce.
  std::copy(value.begin() + 4, value.end(), request.nonce.begin());
  return request;
}

std::array<std::uint8_t, 32> SSTPCryptoBinding::compoundMACKey(sstp::ByteView hlak) {
  static constexpr std::string_view kSeed = "SSTP inner method derived CMK";
  sstp::Bytes input(kSeed.begin(), kSeed.end());
  input.insert(input.end(), {0x20, 0x00, 0x01});
  // HMAC-SHA256 keyed with the 32-byte HLAK over the seed plus three fixed bytes.
  return crypto::hmacSha256(hlak, input);
}

SSTPPacket SSTPCryptoBinding::callConnected(const SSTPBindingRequest& request,
                                            sstp::ByteView certificateDER,
                                            const SSTPAuthenticatedKeys& keys) {
  if (keys.hlak.size() != 32 || certificateDER.empty() || certificateDER.size() > 65536)
    throw SSTPPPPError(SSTPPPPError::malformed);
  auto cmk = compoundMACKey(keys.hlak.bytes());
  const auto certificateHash = crypto::sha256(certificateDER);

  // Value layout: 4 header bytes, 32 nonce, 32 certificate hash, 32 zero MAC, giving 100 bytes
  // with the MAC field at offset 68.
  sstp::Bytes value{0x00, 0x00, 0x00, kSHA256};
  sstp::append(value, request.nonce);
  sstp::append(value, certificateHash);
  value.insert(value.end(), 32, 0x00);
  SSTPPacket packet = SSTPPacket::control(SSTPMessage::connected, {{kBindingAttribute, value}});
  const sstp::Bytes encoded = packet.encoded();
  // Any other encoded size means the layout differs; the key is wiped before the throw.
  if (encoded.size() != 112) {
    OPENSSL_cleanse(cmk.data(), cmk.size());
    throw SSTPPPPError(SSTPPPPError::malformed);
  }
  // The MAC covers the whole packet with its MAC field still zero, so the returned packet differs
  // from the MACed bytes only in those 32 bytes.
  const auto mac = crypto::hmacSha256(cmk, encoded);
  OPENSSL_cleanse(cmk.data(), cmk.size());
  std::copy(mac.begin(), mac.end(), packet.attributes[0].value.begin() + 68);
  return packet;
}

}  // namespace tesk
