// Turns two successive traffic snapshots of one attempt into download and upload rates.
#pragma once

#include <iosfwd>
#include <optional>

#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"

namespace tesk {

// Megabits per second (1 Mbps = 1 000 000 bits per second).
struct OVTrafficRates {
  double downloadMbps = 0;
  double uploadMbps = 0;

  friend bool operator==(const OVTrafficRates&, const OVTrafficRates&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OVTrafficRates& rates);
};

// A value owned by its user (the application model samples once a second while connected).
struct OVTrafficSampler {
  std::optional<OVTrafficSnapshot> previous;
  std::optional<double> time;  // monotonic-clock seconds of `previous`

  // Forgets the previous sample.
  void reset();

  // Rates between the previous sample and `snapshot` taken at `now`: only when `now` is finite,
  // the previous sample is of the same attempt, strictly earlier and at most 10 s before, and
  // neither counter went down. Always keeps `snapshot` and `now` as the new previous sample, so
  // after a refused pair the next valid one gives rates again.
  std::optional<OVTrafficRates> sample(const OVTrafficSnapshot& snapshot, double now);
};

}  // namespace tesk
