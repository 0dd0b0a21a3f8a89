/*
 * Builds the client's MS-CHAPv2 Response payload and checks the server's Success against an
 * authenticator proof the caller has already computed. Both report failures by throwing
 * SSTPPPPError and never by a return value.
 */
#include "TeskCore/sstp/MSCHAPv2Packets.hpp"

#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

namespace {

// Maps one ASCII hex digit, in either case, to 0-15. Any other byte gives -1, which verifySuccess
// treats as malformed.
int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

PPPControlPacket MSCHAPv2Packets::response(std::uint8_t identifier, sstp::ByteView peerChallenge,
                                           sstp::ByteView ntResponse, std::string_view name) {
  if (peerChallenge.size() != 16 || ntResponse.size() != 24 || name.empty() || name.size() > 1024 ||
      name.find('\0') != std::string_view::npos)
    throw SSTPPPPError(SSTPPPPError::malformed);
  sstp::Bytes payload;
  // 50 fixed bytes: the value-size byte, 16 challenge bytes, 8 zero bytes, 24 NT-Response bytes
  // and one flag byte.
  payload.reserve(50 + name.size());
  // 49 = 16 + 8 + 24 + 1, the length of the value only; the name comes after it.
  payload.push_back(49);
  sstp::append(payload, peerChallenge);
  payload.insert(payload.end(), 8, 0);
  sstp::append(payload, ntResponse);
  payload.push_back(0);
  payload.insert(payload.end(), name.begin(), name.end());
  return PPPControlPacket{2, identifier, std::move(payload)};
}

void MSCHAPv2Packets::verifySuccess(const PPPControlPacket& packet, std::uint8_t identifier,
                                    sstp::ByteView expectedProof) {
  if (packet.code != 3 || packet.identifier != identifier || expectedProof.size() != 20)
    throw SSTPPPPError(SSTPPPPError::authenticationMismatch);
  const auto& p = packet.payload;
  // 42 bytes is "S=" plus 40 hex digits for the 20-byte proof. 4087 is the largest payload
  // accepted.
  if (p.size() < 42 || p.size() > 4087 || p[0] != 'S' || p[1] != '=')
    throw SSTPPPPError(SSTPPPPError::malformed);
  // Past 42 bytes the next three must be " M=", so a payload of 43 or 44 bytes is refused. The
  // message text is never read.
  if (p.size() != 42 && (p.size() < 45 || p[42] != 0x20 || p[43] != 'M' || p[44] != '='))
    throw SSTPPPPError(SSTPPPPError::malformed);
  // Mismatches are ORed into one byte and judged only after the loop, so all 20 pairs are compared
  // wherever a difference lies. A non-hex digit still throws at once.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    const int high = hexValue(p[2 + 2 * i]);
    const int low = hexValue(p[3 + 2 * i]);
    if (high < 0 || low < 0) throw SSTPPPPError(SSTPPPPError::malformed);
    difference |= static_cast<std::uint8_t>(((high << 4) | low) ^ expectedProof[i]);
  }
  if (difference != 0) throw SSTPPPPError(SSTPPPPError::authenticationMismatch);
}

}  // namespace tesk
