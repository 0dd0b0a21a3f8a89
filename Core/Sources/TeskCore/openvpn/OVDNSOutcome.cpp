/*
 * Merges one check's probes into a single verdict by asking resolvers one at a time, and prints
 * outcomes for logs.
 */
#include "TeskCore/openvpn/OVDNSOutcome.hpp"

#include <ostream>

#include "TeskSupport/Cancellation.hpp"

namespace tesk {

Async<OVDNSOutcome> checkResolvers(std::vector<std::string> resolvers, bool confirmTCP,
                                   OVDNSProbe probe) {
  if (resolvers.empty()) co_return OVDNSOutcome::inconclusive;
  bool inconclusive = false;
  // With TCP confirmation every resolver is asked twice: first all over UDP, then all over TCP.
  const std::vector<bool> transports =
      confirmTCP ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (const bool tcp : transports) {
    for (const auto& resolver : resolvers) {
      // Checked before each probe, so a cancel between probes stops any further asks.
      if (co_await isCancelled()) co_return OVDNSOutcome::inconclusive;
      const OVDNSOutcome outcome = co_await probe(resolver, tcp);
      if (outcome == OVDNSOutcome::healthy) co_return OVDNSOutcome::healthy;
      if (outcome == OVDNSOutcome::inconclusive) inconclusive = true;
    }
  }
  // One noResponse and one inconclusive probe give inconclusive; only all-noResponse probes give
  // noResponse.
  co_return inconclusive ? OVDNSOutcome::inconclusive : OVDNSOutcome::noResponse;
}

std::ostream& operator<<(std::ostream& os, OVDNSOutcome outcome) {
  switch (outcome) {
    case OVDNSOutcome::healthy:
      return os << "healthy";
    case OVDNSOutcome::noResponse:
      return os << "noResponse";
    case OVDNSOutcome::inconclusive:
      return os << "inconclusive";
  }
  // Reached only for a value outside the three enumerators.
  return os << "outcome(?)";
}

}  // namespace tesk
