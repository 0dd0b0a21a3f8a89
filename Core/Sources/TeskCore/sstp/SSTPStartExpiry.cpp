/*
 * Builds an expiry's message once and prints it to streams.
 */
#include "TeskCore/sstp/SSTPStartExpiry.hpp"

#include <algorithm>
#include <ostream>

namespace tesk {

// text_ uses the clamped field, which is declared first and so set first; 1200 reads as 999.
SSTPStartExpiry::SSTPStartExpiry(int overdueSeconds)
    : overdueSeconds_(std::clamp(overdueSeconds, 0, 999)),
      text_("SSTPStartExpiry(overdueSeconds: " + std::to_string(overdueSeconds_) + ")") {}

std::ostream& operator<<(std::ostream& os, const SSTPStartExpiry& expiry) {
  return os << expiry.what();
}

}  // namespace tesk
