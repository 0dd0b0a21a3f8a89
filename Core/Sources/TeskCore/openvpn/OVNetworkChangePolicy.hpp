// Decides from physical-path updates whether the network under a tunnel has changed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>

#include "TeskPlatform/network/PathMonitor.hpp"

namespace tesk {

// A plain value: no clock, no threads. The tunnel service feeds it every update of its
// physical-path monitor; before the tunnel is established a change ends the start, afterwards a
// change only waits for a healthy path that the DNS-health check confirms.
struct OVNetworkChangePolicy {
  // The kinds of physical interface that matter; other interface types are not represented.
  enum class Interface { wifi, cellular, wired };
  using Interfaces = std::set<Interface>;

  std::optional<Interfaces> baseline;  // the interfaces of the path that counts as the tunnel's
  bool triggered = false;              // a change before establishment was reported (final)
  std::optional<bool> lastAvailable;   // whether the previous update had a satisfied path
  std::uint64_t pathRevision = 0;      // number of changes seen
  bool awaitingHealthyPath = false;    // a change after establishment awaits a healthy check

  // Feeds one update; true exactly when a change before establishment must end the start.
  // Once triggered, every later update returns false and changes nothing.
  bool observe(bool available, const Interfaces& interfaces, bool established);

  // A healthy check that began at `revision` clears `awaitingHealthyPath`, but only when no
  // change came since and the last update was available.
  void confirmHealthyPath(std::uint64_t revision);

  // The interface kinds of a monitored path; `other` interfaces add nothing.
  static Interfaces interfacesOf(const platform::NetworkPath& path);

  friend bool operator==(const OVNetworkChangePolicy&, const OVNetworkChangePolicy&) = default;
};

std::ostream& operator<<(std::ostream& os, OVNetworkChangePolicy::Interface interface);

}  // namespace tesk
