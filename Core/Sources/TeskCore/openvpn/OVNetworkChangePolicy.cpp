/*
 * Tracks physical-path updates against a baseline interface set to spot network changes. observe()
 * takes the first available, non-empty path as the baseline and counts each later change in
 * pathRevision. Before establishment a change ends the start; after it, the change raises
 * awaitingHealthyPath, which confirmHealthyPath() clears. interfacesOf() turns a monitored path
 * into the set that observe() compares.
 */
#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"

#include <ostream>

namespace tesk {

bool OVNetworkChangePolicy::observe(bool available, const Interfaces& interfaces,
                                    bool established) {
  if (triggered) return false;
  const std::optional<bool> previous = lastAvailable;
  // Recorded before the baseline check, so confirmHealthyPath sees the latest availability even
  // during the first updates.
  lastAvailable = available;
  if (!baseline) {
    // The first usable path is the tunnel's network; it is never a change.
    if (available && !interfaces.empty()) baseline = interfaces;
    return false;
  }
  if (!available) {
    // Still down since the previous update: no new change.
    if (previous.has_value() && !*previous) return false;
  } else {
    // Only a different non-empty set counts, e.g. {wifi} to {wifi, cellular}; a path with only
    // other interfaces is ignored and keeps the old baseline.
    if (interfaces.empty() || interfaces == *baseline) return false;
    baseline = interfaces;
  }
  // Reached by losing the path (available then unavailable, but not unavailable twice) or by a new
  // interface set; each bumps the revision a healthy check must match.
  ++pathRevision;
  // After establishment the change only waits for a healthy check, and later changes keep
  // counting.
  if (established) {
    awaitingHealthyPath = true;
    return false;
  }
  triggered = true;
  return true;
}

void OVNetworkChangePolicy::confirmHealthyPath(std::uint64_t revision) {
  // A check that began before a newer change carries an older revision and leaves the flag set.
  if (revision == pathRevision && lastAvailable == true) awaitingHealthyPath = false;
}

OVNetworkChangePolicy::Interfaces OVNetworkChangePolicy::interfacesOf(
    const platform::NetworkPath& path) {
  Interfaces result;
  for (auto kind : path.kinds) {
    switch (kind) {
      case platform::InterfaceKind::wifi:
        result.insert(Interface::wifi);
        break;
      case platform::InterfaceKind::cellular:
        result.insert(Interface::cellular);
        break;
      case platform::InterfaceKind::wiredEthernet:
        result.insert(Interface::wired);
        break;
      // Dropping other means a path of only other interfaces yields an empty set.
      case platform::InterfaceKind::other:
        break;
    }
  }
  return result;
}

std::ostream& operator<<(std::ostream& os, OVNetworkChangePolicy::Interface interface) {
  switch (interface) {
    case OVNetworkChangePolicy::Interface::wifi:
      return os << "wifi";
    case OVNetworkChangePolicy::Interface::cellular:
      return os << "cellular";
    case OVNetworkChangePolicy::Interface::wired:
      return os << "wired";
  }
  return os;
}

}  // namespace tesk
