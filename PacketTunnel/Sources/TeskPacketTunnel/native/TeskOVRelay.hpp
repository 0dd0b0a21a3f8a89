// The packet bridge an establish callback hands to the native session with its descriptor.
#pragma once

#include <memory>

#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskPacketTunnel/native/TeskOVNative.h"

// Filled in by the establish callback; empty when the descriptor is the device itself.
struct tesk_ov_relay {
  std::shared_ptr<tesk::OVPacketBridge> bridge;
};
