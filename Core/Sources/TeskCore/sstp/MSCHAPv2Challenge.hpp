// The server's MS-CHAPv2 Challenge: its identifier and the 16-byte authenticator challenge.
#pragma once

#include <array>
#include <cstdint>

#include "TeskCore/sstp/SSTPPPPFrame.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

struct MSCHAPv2Challenge {
  std::uint8_t identifier = 0;
  std::array<std::uint8_t, 16> value{};

  // Throws SSTPPPPError(malformed) unless the packet has code 1 and a 17-4087-byte payload
  // starting with the value size 16. The server name after the value is not read.
  static MSCHAPv2Challenge decode(const PPPControlPacket& packet);

  friend bool operator==(const MSCHAPv2Challenge&, const MSCHAPv2Challenge&) = default;
  TESK_PRINTS_REDACTED(MSCHAPv2Challenge, "MSCHAPv2Challenge(redacted)")
};

}  // namespace tesk
