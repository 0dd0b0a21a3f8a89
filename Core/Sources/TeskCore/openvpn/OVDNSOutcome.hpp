// The verdict of one DNS-health check, and the merging of a check's probes into one verdict.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "TeskSupport/Executor.hpp"

namespace tesk {

enum class OVDNSOutcome {
  healthy,       // a resolver answered with a valid reply header
  noResponse,    // no valid answer
  inconclusive,  // no verdict: cancelled, no resolvers, no path, transport error, too late
};

// Asks one resolver (address text) over TCP (true) or UDP (false).
using OVDNSProbe = std::function<Async<OVDNSOutcome>(std::string resolver, bool tcp)>;

// Probes the resolvers in order over UDP, then (with `confirmTCP`) over TCP, one at a time:
// the first `healthy` ends the check as healthy; otherwise any `inconclusive` makes the check
// inconclusive, else it is `noResponse`. No resolvers, or a cancelled calling task before a
// probe: inconclusive. Runs on the caller's executor.
Async<OVDNSOutcome> checkResolvers(std::vector<std::string> resolvers, bool confirmTCP,
                                   OVDNSProbe probe);

std::ostream& operator<<(std::ostream& os, OVDNSOutcome outcome);

}  // namespace tesk
