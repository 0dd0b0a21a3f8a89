/*
 * Decodes the server's MS-CHAPv2 Challenge: checks the code, the payload bounds and the leading
 * size byte 16, then copies the packet identifier and the 16 bytes after that size byte.
 */
#include "TeskCore/sstp/MSCHAPv2Challenge.hpp"

#include <algorithm>

#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

MSCHAPv2Challenge MSCHAPv2Challenge::decode(const PPPControlPacket& packet) {
  const auto& p = packet.payload;
  if (packet.code != 1 || p.size() < 17 || p.size() > 4087 || p[0] != 16)
    throw SSTPPPPError(SSTPPPPError::malformed);
  MSCHAPv2Challenge challenge;
  challenge.identifier = packet.identifier;
  std::copy_n(p.begin() + 1, 16, challenge.value.begin());
  return challenge;
}

}  // namespace tesk
