// Judges the authentication a peer's LCP Configure-Request asks for: MS-CHAPv2 or nothing.
#pragma once

#include <optional>

#include "TeskCore/sstp/SSTPPPPFrame.hpp"

namespace tesk {

struct SSTPLCPAuthentication {
  struct Decision {
    enum class Kind { suggestMSCHAPv2, selectedMSCHAPv2 };
    Kind kind = Kind::selectedMSCHAPv2;
    // suggestMSCHAPv2: the Configure-Nak (code 3, the request's identifier, 03 05 C2 23 81).
    std::optional<PPPControlPacket> nak;

    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // Throws SSTPPPPError: malformed for a packet that is not a Configure-Request with a
  // payload of at most 4087 bytes, broken option framing, two Authentication-Protocol options
  // or one shorter than 4 bytes; unsupportedAuthentication without the option or for anything
  // but MS-CHAPv2 (C2 23 81) and PAP (C0 23).
  static Decision evaluate(const PPPControlPacket& request);
};

}  // namespace tesk
