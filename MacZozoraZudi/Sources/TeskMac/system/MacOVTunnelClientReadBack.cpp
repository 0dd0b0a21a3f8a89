// MacOVTunnelClient: the network waits, the traffic query, the interruption read-back and the
// diagnostics after a failed start or a session that ended by itself.
#include <cmath>

#include "TeskCore/openvpn/OVFailoverPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVLocalTrafficRequest.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "TeskMac/system/NewestPathReport.hpp"
#include "TeskMac/system/OVDiagnosticFile.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace {
constexpr double kRecoveryLimitSeconds = 20;
constexpr double kRecoveryPollSeconds = 0.2;
}  // namespace

Async<void> MacOVTunnelClient::waitForPhysicalNetwork(
    std::optional<OVNetworkChangePolicy::Interfaces> matching) {
  NewestPathReport report(env_.pathMonitors, "brenn.teskvpn.mac.recovery-network");
  const double startedAt = env_.clock->now();
  while (env_.clock->now() - startedAt < kRecoveryLimitSeconds) {
    co_await checkCancellation();
    if (const auto path = report.current(); path && path->satisfied) {
      const auto interfaces = OVNetworkChangePolicy::interfacesOf(*path);
      if (!interfaces.empty()) {
        // A usable network of another kind than the attempt's is a failure, not a success.
        if (!matching || *matching == interfaces) co_return;
        throw OVFailure(OVFailure::Kind::unavailable);
      }
    }
    co_await env_.clock->sleep(kRecoveryPollSeconds);
  }
  throw OVFailure(OVFailure::Kind::unavailable);
}

Async<void> MacOVTunnelClient::waitForRecoveryNetwork() {
  auto self = shared_from_this();
  if (!attemptInterfaces_) throw OVFailure(OVFailure::Kind::unavailable);
  co_await waitForPhysicalNetwork(attemptInterfaces_);
}

Async<std::optional<OVTrafficSnapshot>> MacOVTunnelClient::trafficSnapshot() {
  auto self = shared_from_this();
  if (!manager_ || rawStatus() != platform::vpnstatus::connected || !activeAttemptID_)
    co_return std::nullopt;
  const std::string attemptID = *activeAttemptID_;
  const auto connection = manager_->connection();
  auto snapshot = co_await OVLocalTrafficRequest::fetch(env_.executor, *env_.clock,
                                                        connection->messageSender(), attemptID);
  // Anything that changed while the request was out makes the answer stale.
  if (co_await isCancelled()) co_return std::nullopt;
  if (activeAttemptID_ != attemptID || !manager_ || manager_->connection() != connection ||
      rawStatus() != platform::vpnstatus::connected)
    co_return std::nullopt;
  if (snapshot && !snapshot->drops.empty()) sessionDrops_ = snapshot->drops;
  co_return snapshot;
}

Async<OVInterruption> MacOVTunnelClient::interruptionReason() {
  auto self = shared_from_this();
  if (!activeAttemptID_ || !manager_) co_return OVInterruption::blocked;
  const std::string attemptID = *activeAttemptID_;
  const auto error = co_await manager_->connection()->fetchLastDisconnectError();
  // A session that ended by itself leaves its diagnostics, as a failed start does, with what
  // its path dropped: the counters of its last traffic reply (at most the sampling interval
  // old, since the service forgets them with the tunnel).
  std::optional<std::filesystem::path> documents;
  if (env_.documentsDirectory) documents = env_.documentsDirectory();
  co_await shielded(captureDiagnostic(env_.preferences, std::move(documents), "stopFailure",
                                      attemptID, sessionDrops_));
  co_return OVRecoveryPolicy::reason(error, attemptID);
}

Async<MacOVTunnelClient::DiagnosticCodes> MacOVTunnelClient::captureDiagnostic(
    std::shared_ptr<platform::VPNPreferences> preferences,
    std::optional<std::filesystem::path> documents, std::string phase,
    std::optional<std::string> attemptID, std::map<std::string, std::uint64_t> drops) {
  DiagnosticCodes codes;
  if (!OVDiagnosticFile::isAllowedPhase(phase)) co_return codes;
  OVDiagnosticFile file;
  file.phase = phase;
  file.drops = std::move(drops);

  // Counted, not refused: two or more owned configurations are recorded as such.
  std::vector<std::shared_ptr<platform::VPNManager>> owned;
  try {
    auto all = co_await preferences->loadAll();
    for (auto& manager : all) {
      if (manager && manager->configuration.providerBundleIdentifier == MacAppIdentity::providerID)
        owned.push_back(std::move(manager));
    }
  } catch (...) {
    owned.clear();  // a loading error counts as an empty list
  }
  file.ownedManagerCount = static_cast<std::int64_t>(owned.size());

  if (owned.size() == 1) {
    const auto connection = owned.front()->connection();
    file.status = connection->status();
    std::optional<PlatformError> error;
    try {
      error = co_await connection->fetchLastDisconnectError();
    } catch (...) {
      error.reset();
    }
    if (attemptID) {
      // Only an error of this attempt decides the failure: an error the service still holds
      // from an earlier tunnel says nothing about a start that was refused or timed out.
      const auto matching = OVRecoveryPolicy::matchingStopCodes(error, *attemptID);
      if (!matching.empty()) codes.code = matching.front();
      codes.retryCode = OVFailoverPolicy::transientProviderCode(error, *attemptID);
    }
    file.lastDisconnectErrors = OVDiagnosticFile::chainOf(error);
  }

  if (documents) OVDiagnosticFile::write(*documents, file.json());
  co_return codes;
}

}  // namespace tesk
