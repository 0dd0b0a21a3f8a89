/*
 * Names each tunnel network step for messages, and builds the error that carries a step, its errno
 * and the part of an undo that failed.
 */
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"

namespace tesk::platform {

// Every enumerator has a case; the fallback only covers an integer cast to the enum outside its
// values.
const char* nameOf(TunnelNetworkStep step) {
  switch (step) {
    case TunnelNetworkStep::settings:
      return "settings";
    case TunnelNetworkStep::device:
      return "device";
    case TunnelNetworkStep::journal:
      return "journal";
    case TunnelNetworkStep::link:
      return "link";
    case TunnelNetworkStep::addresses:
      return "addresses";
    case TunnelNetworkStep::linkUp:
      return "linkUp";
    case TunnelNetworkStep::serverRoute:
      return "serverRoute";
    case TunnelNetworkStep::packetFilter:
      return "packetFilter";
    case TunnelNetworkStep::routes:
      return "routes";
    case TunnelNetworkStep::resolvers:
      return "resolvers";
    case TunnelNetworkStep::removal:
      return "removal";
  }
  return "unknown";
}

// The step's number becomes the error code in the domain, and errno is wrapped as the underlying
// POSIX error. A missing part defaults to the step, so part() always has a value.
TunnelNetworkError::TunnelNetworkError(TunnelNetworkStep step, int errorNumber,
                                       std::optional<TunnelNetworkStep> part)
    : PlatformError(domainName, static_cast<std::int64_t>(step), std::nullopt,
                    PlatformError("POSIX", errorNumber)),
      step_(step),
      errorNumber_(errorNumber),
      part_(part.value_or(step)) {}

}  // namespace tesk::platform
