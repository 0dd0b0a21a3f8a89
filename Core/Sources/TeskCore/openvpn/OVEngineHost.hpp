// What the engine reports through: the tunnel plan at establishment, and lifecycle events.
#pragma once

#include <cstdint>
#include <string_view>

#include "TeskCore/openvpn/OVEngineEvent.hpp"
#include "TeskCore/openvpn/OVTunnelEndpoint.hpp"

namespace tesk {

// Implemented by the engine callback gate. Both calls come on the engine's own thread.
class OVEngineHost {
 public:
  virtual ~OVEngineHost() = default;

  // Hands over the tunnel plan JSON (the bytes need not outlive the call) and returns the tunnel
  // descriptor with the packet bridge behind it, or descriptor -1 when the tunnel could not be
  // installed. May block the calling thread (at most 10 s). The descriptor is BORROWED: the
  // bridge owns it and closes it after the engine's run has ended; the engine must never close
  // it and must stop using it when its run ends.
  virtual OVTunnelEndpoint establish(std::string_view plan) = 0;

  // Reports a lifecycle event; returns at once.
  virtual void event(OVEngineEvent event) = 0;
};

}  // namespace tesk
