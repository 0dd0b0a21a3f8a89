/*
 * Maps the service's end-of-tunnel inputs to a stop code, and reads stop codes back out of an
 * error chain into an interruption reason for one attempt.
 */
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"

namespace tesk {

std::int64_t OVRecoveryPolicy::terminationCode(bool cleanupFailed, bool pathChanged,
                                               std::optional<std::int64_t> nativeCode,
                                               bool sleepInterrupted) {
  if (cleanupFailed) return 200;
  if (!nativeCode) return pathChanged ? 3001 : 0;
  const std::int64_t native = *nativeCode;
  // Only these four native codes are reinterpreted; any other keeps 1000 + n even after sleep or a
  // path change.
  if (native == 4 || native == 5 || native == 8 || native == 9) {
    // Sleep is checked before the path: native 4 with both flags set gives 3002.
    if (sleepInterrupted && (native == 4 || native == 5)) return 3002;
    if (pathChanged) return 3001;
  }
  return 1000 + native;
}

std::vector<std::int64_t> OVRecoveryPolicy::matchingStopCodes(
    const std::optional<PlatformError>& error, std::string_view attemptID) {
  std::vector<std::int64_t> codes;
  const PlatformError* link = error ? &*error : nullptr;
  // The walk ends at a null underlying error or after chainDepth links, whichever comes first.
  for (int depth = 0; link != nullptr && depth < chainDepth; ++depth) {
    if (link->domain() == providerDomain && link->attemptID() && *link->attemptID() == attemptID) {
      codes.push_back(link->code());
    }
    link = link->underlying();
  }
  return codes;
}

OVInterruption OVRecoveryPolicy::reason(const std::optional<PlatformError>& error,
                                        std::string_view attemptID) {
  const auto codes = matchingStopCodes(error, attemptID);
  if (codes.empty()) return OVInterruption::blocked;
  // Only the outermost matching code counts; later matches in the chain are ignored.
  switch (codes.front()) {
    case 3001:
      return OVInterruption::networkChanged;
    case 3002:
      return OVInterruption::sleepTransportLoss;
    case 1004:
    case 1005:
    case 1008:
    case 1009:
    case 4001:
      return OVInterruption::transientTransport;
    default:
      return OVInterruption::blocked;
  }
}

}  // namespace tesk
