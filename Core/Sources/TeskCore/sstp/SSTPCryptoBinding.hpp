// Binds the PPP authentication to the TLS channel: the server's binding request and the client's
// Call Connected answer with its Compound MAC.
#pragma once

#include <array>
#include <cstdint>

#include "TeskCore/sstp/SSTPAuthenticatedKeys.hpp"
#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskCore/sstp/SSTPPacket.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// The nonce of the server's Call Connect Acknowledge.
struct SSTPBindingRequest {
  std::array<std::uint8_t, 32> nonce{};

  // Throws SSTPPPPError: malformed unless the packet is a control connectAck with exactly one
  // attribute, id 4, of 36 bytes; unsupportedAuthentication when its hash bitmask lacks SHA-256
  // (0x02). The three reserved bytes are not checked.
  static SSTPBindingRequest decode(const SSTPPacket& packet);

  TESK_PRINTS_REDACTED(SSTPBindingRequest, "SSTPBindingRequest(redacted)")
};

struct SSTPCryptoBinding {
  // The 112-byte Call Connected packet (SHA-256 only): the nonce, SHA-256 of the certificate
  // and the Compound MAC, HMAC-SHA256 keyed with the CMK over the packet with the MAC zeroed;
  // the CMK is HMAC-SHA256 of the HLAK over "SSTP inner method derived CMK" 20 00 01.
  // `certificateDER` is the leaf the TLS layer verified. Throws SSTPPPPError(malformed) for an
  // HLAK that is not 32 bytes or a certificate of 0 or more than 65536 bytes. The CMK is wiped.
  static SSTPPacket callConnected(const SSTPBindingRequest& request,
                                  sstp::ByteView certificateDERAfterTLSValidation,
                                  const SSTPAuthenticatedKeys& keys);

  // HMAC-SHA256(hlak, "SSTP inner method derived CMK" 20 00 01): the MAC key.
  static std::array<std::uint8_t, 32> compoundMACKey(sstp::ByteView hlak);
};

}  // namespace tesk
