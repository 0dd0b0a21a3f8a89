// The engine's lifecycle events, numbered as the native engine reports them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>

namespace tesk {

enum class OVEngineEvent : std::int32_t {
  connecting = 1,
  connected = 2,
  reconnecting = 3,
  disconnected = 4,
  error = 5,
};

// The event for a raw number from the native engine; none outside 1...5.
std::optional<OVEngineEvent> ovEngineEvent(std::int64_t raw);

std::ostream& operator<<(std::ostream& os, OVEngineEvent event);

}  // namespace tesk
