/*
 * Computes rates from the byte deltas between the sampler's stored snapshot and a new one,
 * replacing that stored pair on every call, and formats rates for logs.
 */
#include "TeskCore/openvpn/OVTrafficSampler.hpp"

#include <cmath>
#include <ostream>

namespace tesk {

namespace {
constexpr double kLongestInterval = 10.0;
}

std::ostream& operator<<(std::ostream& os, const OVTrafficRates& rates) {
  return os << "OVTrafficRates(down " << rates.downloadMbps << " Mbps, up " << rates.uploadMbps
            << " Mbps)";
}

void OVTrafficSampler::reset() {
  previous.reset();
  time.reset();
}

std::optional<OVTrafficRates> OVTrafficSampler::sample(const OVTrafficSnapshot& snapshot,
                                                       double now) {
  std::optional<OVTrafficRates> rates;
  // `*time < now` also excludes a zero interval, so the division below never divides by zero; the
  // counters were checked not to decrease, so the unsigned subtractions cannot wrap.
  if (std::isfinite(now) && previous && time && previous->attemptID == snapshot.attemptID &&
      *time < now && now - *time <= kLongestInterval &&
      snapshot.downloadedBytes >= previous->downloadedBytes &&
      snapshot.uploadedBytes >= previous->uploadedBytes) {
    const double interval = now - *time;
    const auto down = static_cast<double>(snapshot.downloadedBytes - previous->downloadedBytes);
    const auto up = static_cast<double>(snapshot.uploadedBytes - previous->uploadedBytes);
    // For example, 1 250 000 more downloaded bytes over 1 s give 1 250 000 × 8 / 1 / 1 000 000 =
    // 10 Mbps.
    rates = OVTrafficRates{down * 8 / interval / 1'000'000, up * 8 / interval / 1'000'000};
  }
  previous = snapshot;
  time = now;
  return rates;
}

}  // namespace tesk
