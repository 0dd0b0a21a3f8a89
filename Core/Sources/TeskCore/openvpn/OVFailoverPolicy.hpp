// Which servers to try after the user's server failed, which failures permit that, and which
// stop codes make a failed start a transient transport failure.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TeskCore/membership/MemberServer.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk {

// Pure functions; callable from any thread.
struct OVFailoverPolicy {
  // `selected` first, then the ids of `servers` in order, each once, at most 100; empty when no
  // server has the id `selected`. Filters on nothing else.
  static std::vector<std::string> candidates(const std::string& selected,
                                             const std::vector<MemberServer>& servers);

  // True exactly for OVFailure transientTransport (any code).
  static bool permitsRetry(std::exception_ptr error);

  // 1004 or 1005 from the first stop-code error of `attemptID` in the chain that carries one of
  // them (another matching code does not end the search); none otherwise.
  static std::optional<std::int64_t> transientProviderCode(
      const std::optional<PlatformError>& error, std::string_view attemptID);
};

}  // namespace tesk
