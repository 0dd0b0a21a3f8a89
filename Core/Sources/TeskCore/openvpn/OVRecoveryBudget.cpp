/*
 * Keeps the recovery budget as a sliding 300 s window of granted times.
 */
#include "TeskCore/openvpn/OVRecoveryBudget.hpp"

#include <cmath>

namespace tesk {

namespace {
constexpr double kWindow = 300.0;
constexpr std::size_t kPerWindow = 2;
}  // namespace

bool OVRecoveryBudget::consume(double now) {
  if (!std::isfinite(now) || now < 0) return false;
  if (last && now < *last) return false;
  last = now;
  // An event exactly 300 s old is dropped: granted at 10, it no longer counts at 310.
  std::erase_if(events, [now](double t) { return now - t >= kWindow; });
  if (events.size() >= kPerWindow) return false;
  events.push_back(now);
  return true;
}

void OVRecoveryBudget::clear() {
  events.clear();
  last.reset();
}

}  // namespace tesk
