/*
 * Walks the Configure-Request's options to find the single Authentication-Protocol option (type
 * 3), then accepts MS-CHAPv2 outright or answers PAP with a Configure-Nak proposing MS-CHAPv2; all
 * other options are skipped here.
 */
#include "TeskCore/sstp/SSTPLCPAuthentication.hpp"

#include <algorithm>

#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

SSTPLCPAuthentication::Decision SSTPLCPAuthentication::evaluate(const PPPControlPacket& request) {
  const auto& p = request.payload;
  if (request.code != 1 || p.size() > 4087) throw SSTPPPPError(SSTPPPPError::malformed);
  std::optional<sstp::ByteView> data;
  std::size_t offset = 0;
  while (offset < p.size()) {
    if (p.size() - offset < 2) throw SSTPPPPError(SSTPPPPError::malformed);
    const std::size_t length = p[offset + 1];
    // Each option's length byte counts its two header bytes; below 2 the walk would not advance,
    // and beyond the rest it would read past the payload.
    if (length < 2 || length > p.size() - offset) throw SSTPPPPError(SSTPPPPError::malformed);
    if (p[offset] == 3) {
      if (data || length < 4) throw SSTPPPPError(SSTPPPPError::malformed);
      data = sstp::ByteView(p.data() + offset + 2, length - 2);
    }
    offset += length;
  }
  if (!data) throw SSTPPPPError(SSTPPPPError::unsupportedAuthentication);
  static constexpr std::uint8_t kMSCHAPv2[] = {0xC2, 0x23, 0x81};
  static constexpr std::uint8_t kPAP[] = {0xC0, 0x23};
  // The data must match exactly: C2 23 81 followed by extra bytes is unsupported.
  if (std::ranges::equal(*data, kMSCHAPv2)) return Decision{Decision::Kind::selectedMSCHAPv2, {}};
  if (std::ranges::equal(*data, kPAP))
    return Decision{Decision::Kind::suggestMSCHAPv2,
                    PPPControlPacket{3, request.identifier, {0x03, 0x05, 0xC2, 0x23, 0x81}}};
  throw SSTPPPPError(SSTPPPPError::unsupportedAuthentication);
}

}  // namespace tesk
