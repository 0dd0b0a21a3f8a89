// When a DNS-health check is due, and when repeated failures mean the tunnel must stop.
#pragma once

#include "TeskCore/openvpn/OVDNSOutcome.hpp"

namespace tesk {

// A plain value without a clock: every time is passed in (monotonic seconds). The service calls
// begin() once per pass of its 15 s loop and record() with each check's outcome.
struct OVDNSHealthPolicy {
  static constexpr double interval = 15;      // the service's period between due-checks
  static constexpr double probeTimeout = 12;  // one check's deadline, from its start
  static constexpr double settle = 20;        // no check until this long after `started`
  static constexpr double staleGap = 42;      // a longer gap (e.g. a sleep) forgets failures

  int failures = 0;    // consecutive noResponse outcomes
  double started = 0;  // start of the current observation period
  double checked = 0;  // start of the last check

  explicit OVDNSHealthPolicy(double connectedAt) : started(connectedAt), checked(connectedAt) {}

  // Whether to run a check now; a true answer marks the check as started at `now`.
  bool begin(double now, bool physicalAvailable);
  // Counts a check's outcome; true means stop the tunnel (the third consecutive noResponse).
  // An outcome that comes after its check's deadline restarts the period whatever it says.
  bool record(OVDNSOutcome outcome, double now);
  // After two consecutive failures every check confirms over TCP as well.
  bool needsTCPConfirmation() const { return failures >= 2; }
};

}  // namespace tesk
