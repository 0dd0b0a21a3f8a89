/*
 * Pure failover helpers: the list of servers to try, whether an error allows trying the next one,
 * and a transient code picked from a stop-code chain.
 */
#include "TeskCore/openvpn/OVFailoverPolicy.hpp"

#include <algorithm>
#include <set>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"

namespace tesk {

namespace {
constexpr std::size_t kMostCandidates = 100;
}

std::vector<std::string> OVFailoverPolicy::candidates(const std::string& selected,
                                                      const std::vector<MemberServer>& servers) {
  const bool listed = std::any_of(servers.begin(), servers.end(), [&](const MemberServer& server) {
    return server.id == selected;
  });
  // An unknown selected id gives no candidates at all, not a list of the others.
  if (!listed) return {};
  std::vector<std::string> result{selected};
  // Seeding `seen` with `selected` keeps it first and drops its later listing; duplicate ids in
  // `servers` appear once.
  std::set<std::string> seen{selected};
  for (const auto& server : servers) {
    // The cap counts `selected` too, so at most 99 other servers follow it.
    if (result.size() >= kMostCandidates) break;
    if (seen.insert(server.id).second) result.push_back(server.id);
  }
  return result;
}

bool OVFailoverPolicy::permitsRetry(std::exception_ptr error) {
  if (!error) return false;
  try {
    // Rethrowing is how the type behind an exception_ptr is inspected; any type other than
    // OVFailure gives false.
    std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    return failure.kind() == OVFailure::Kind::transientTransport;
  } catch (...) {
    return false;
  }
}

std::optional<std::int64_t> OVFailoverPolicy::transientProviderCode(
    const std::optional<PlatformError>& error, std::string_view attemptID) {
  for (const auto code : OVRecoveryPolicy::matchingStopCodes(error, attemptID)) {
    // Codes are scanned in chain order, e.g. 1001, 1005, 1004 returns 1005.
    if (code == 1004 || code == 1005) return code;
  }
  return std::nullopt;
}

}  // namespace tesk
