/*
 * Converts Transport to and from the raw strings "OV" and "SSTP" and gives the Korean reason text
 * for each transport; only `ov` is offered as a choice.
 */
#include "TeskCore/membership/Transport.hpp"

#include <ostream>

namespace tesk {

std::optional<Transport> transportFromRawValue(std::string_view raw) {
  if (raw == "OV") return Transport::ov;
  if (raw == "SSTP") return Transport::sstp;
  return std::nullopt;
}

std::string_view rawValue(Transport transport) {
  // Any value other than `ov` maps to "SSTP".
  return transport == Transport::ov ? "OV" : "SSTP";
}

const std::vector<Transport>& transportChoices() {
  // Built once on first call and shared by every caller.
  static const std::vector<Transport> choices{Transport::ov};
  return choices;
}

std::string_view unavailableReason(Transport transport) {
  switch (transport) {
    case Transport::ov:
      return "OV(OpenVPN TCP) 엔진을 준비하고 있습니다.";
    case Transport::sstp:
      return "SSTP는 지원하지 않습니다. OV(OpenVPN TCP)를 사용해주세요.";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::ostream& operator<<(std::ostream& os, Transport transport) {
  return os << rawValue(transport);
}

}  // namespace tesk
