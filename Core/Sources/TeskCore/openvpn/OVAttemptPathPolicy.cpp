/*
 * Policy decision: learn the first usable interface set, then report the first usable set that
 * differs, once.
 */
#include "TeskCore/openvpn/OVAttemptPathPolicy.hpp"

namespace tesk {

bool OVAttemptPathPolicy::observe(bool available,
                                  const OVNetworkChangePolicy::Interfaces& interfaces) {
  // After triggering, every observation returns false until the policy is replaced.
  if (triggered || !available || interfaces.empty()) return false;
  if (!baseline) {
    baseline = interfaces;
    return false;
  }
  if (interfaces == *baseline) return false;
  triggered = true;
  return true;
}

}  // namespace tesk
