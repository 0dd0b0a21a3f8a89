/*
 * Implements when a DNS-health check may run and how its outcomes add up to stopping the tunnel.
 * begin() answers whether a check is due and stamps `checked`; record() then takes that check's
 * outcome. Both share `failures`, `started` and `checked`, so record() expects a preceding true
 * from begin().
 */
#include "TeskCore/openvpn/OVDNSHealthPolicy.hpp"

#include <cmath>

namespace tesk {

bool OVDNSHealthPolicy::begin(double now, bool physicalAvailable) {
  // A non-finite or backwards time answers false and changes nothing.
  if (!std::isfinite(now) || now < started || now < checked) return false;
  if (!physicalAvailable) {
    failures = 0;
    started = now;
    return false;
  }
  // After a gap of more than 42 s, e.g. a sleep, pending failures are forgotten and settling
  // starts over.
  if (now - checked > staleGap && failures >= 1) {
    failures = 0;
    started = now;
    checked = now;
    return false;
  }
  if (now - started >= settle && now - checked >= interval) {
    checked = now;
    return true;
  }
  return false;
}

bool OVDNSHealthPolicy::record(OVDNSOutcome outcome, double now) {
  // More than 12 s after the check began, the outcome is ignored and the period restarts.
  if (now - checked > probeTimeout) {
    failures = 0;
    started = now;
    checked = now;
    return false;
  }
  switch (outcome) {
    case OVDNSOutcome::healthy:
      failures = 0;
      return false;
    case OVDNSOutcome::noResponse:
      failures += 1;
      // The first and second consecutive noResponse answer false; the third answers true.
      return failures > 2;
    case OVDNSOutcome::inconclusive:
      failures = 0;
      started = now;
      return false;
  }
  return false;
}

}  // namespace tesk
