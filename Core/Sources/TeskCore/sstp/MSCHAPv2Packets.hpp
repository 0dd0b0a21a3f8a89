// The MS-CHAPv2 packets the client builds and checks: its Response and the server's Success.
#pragma once

#include <cstdint>
#include <string_view>

#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"

namespace tesk {

struct MSCHAPv2Packets {
  // The Response (code 2) to the Challenge with `identifier`: value size 49, the peer
  // challenge, 8 zero bytes, the NT-Response, a zero flag byte, then `name` (the full user
  // name). Throws SSTPPPPError(malformed) unless the peer challenge is 16 bytes, the
  // NT-Response 24, and the name 1-1024 bytes without 0x00.
  static PPPControlPacket response(std::uint8_t identifier, sstp::ByteView peerChallenge,
                                   sstp::ByteView ntResponse, std::string_view name);

  // Accepts only a Success (code 3) for `identifier` whose "S=" digest equals `expectedProof`
  // (20 bytes), compared in constant time. Throws SSTPPPPError: authenticationMismatch for
  // another code (a Failure included), another identifier or a different digest; malformed for
  // a Success that is not "S=" and 40 hex digits, alone or followed by " M=" and a message.
  static void verifySuccess(const PPPControlPacket& packet, std::uint8_t identifier,
                            sstp::ByteView expectedProof);
};

}  // namespace tesk
