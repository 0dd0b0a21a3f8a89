// The one conversion between tunnel service messages and their framed JSON bytes.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::platform {

// A message that breaks the protocol: framing, bounds, JSON, key set, type or value. The text
// names keys and limits only, never a value.
class TunnelServiceProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace tunnelservice {

inline constexpr std::size_t frameHeaderBytes = 4;

// The 4-byte big-endian length followed by `body`. Throws TunnelServiceProtocolError when the
// body is empty or longer than 2^32 - 1 bytes.
std::string frame(std::string_view body);
// The length a frame header announces.
std::uint32_t frameLength(const std::array<std::uint8_t, frameHeaderBytes>& header);

// Bodies (the JSON object without the length). Encoding never fails for a message that the
// decoder would accept; it throws TunnelServiceProtocolError for one it would refuse (an
// oversize provider message, an error chain deeper than 8, an id out of range).
std::string encode(const ClientMessage& message);
std::string encode(const ServiceMessage& message);

// Decoding checks everything: the per-type size bound (a "start" up to maxStartBytes, any other
// client message up to maxRequestBytes; service messages up to maxServiceMessageBytes), strict
// JSON, the exact key set of the type, every value's JSON type and range. Throws
// TunnelServiceProtocolError.
ClientMessage decodeClientMessage(std::string_view body);
ServiceMessage decodeServiceMessage(std::string_view body);

// A configuration in its catalogue form, for the service's configuration file. Reading checks
// as decoding does; throws TunnelServiceProtocolError.
Json::Value configurationToJson(const TunnelConfiguration& configuration);
TunnelConfiguration configurationFromJson(const JsonObject& object);

}  // namespace tunnelservice
}  // namespace tesk::platform
