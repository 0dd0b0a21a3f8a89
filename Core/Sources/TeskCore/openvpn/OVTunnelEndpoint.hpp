// The tunnel device the engine is handed: a borrowed descriptor and the bridge that relays it.
#pragma once

#include <cstdint>
#include <memory>

namespace tesk {

class OVPacketBridge;

// `descriptor` is borrowed: the engine never closes it. `bridge`, when set, owns it and is to be
// served on the engine's loop (OVPacketBridge::serveOn) before the engine uses the descriptor;
// without a bridge the descriptor is the device itself. A negative descriptor is a refusal.
struct OVTunnelEndpoint {
  std::int32_t descriptor = -1;
  std::shared_ptr<OVPacketBridge> bridge;
};

}  // namespace tesk
