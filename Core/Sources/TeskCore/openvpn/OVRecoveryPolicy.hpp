// The tunnel service's stop codes and the application's reading of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "TeskCore/openvpn/OVInterruption.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk {

// Pure functions; callable from any thread.
//
// Stop codes: 0 engine ended without a native code or path change; 200 cleanup failed; 3001 the
// physical path changed; 3002 transport lost in sleep (never produced by the service, still
// read); 100-111 a start failed at a runtime stage; 1000 + n native failure code n; 4001
// repeated DNS-health failures.
struct OVRecoveryPolicy {
  // The error domain of stop-code errors; the attempt they belong to travels as the error's
  // attempt identifier.
  static constexpr std::string_view providerDomain = "TeskVPN.OVProvider";
  // How many errors of a chain are looked at: the given one and three underlying ones.
  static constexpr int chainDepth = 4;

  // The code the service ends a tunnel with, first match wins: cleanup failed 200; no native
  // code: 3001 on a path change, else 0; native 4 or 5 after sleep: 3002; native 4, 5, 8 or 9
  // with a path change: 3001; otherwise 1000 + the native code (so native 7 with a path change
  // is 1007). Native codes are small positive integers.
  static std::int64_t terminationCode(bool cleanupFailed, bool pathChanged,
                                      std::optional<std::int64_t> nativeCode,
                                      bool sleepInterrupted);

  // The codes of the stop-code errors in `error`'s chain (at most chainDepth errors) that belong
  // to `attemptID` (domain providerDomain and the same identifier, byte for byte), in chain
  // order.
  static std::vector<std::int64_t> matchingStopCodes(const std::optional<PlatformError>& error,
                                                     std::string_view attemptID);

  // The first matching stop code decides: 3001 networkChanged; 3002 sleepTransportLoss; 1004,
  // 1005, 1008, 1009 and 4001 transientTransport; any other code, or no match, blocked.
  static OVInterruption reason(const std::optional<PlatformError>& error,
                               std::string_view attemptID);
};

}  // namespace tesk
