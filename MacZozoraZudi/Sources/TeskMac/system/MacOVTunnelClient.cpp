#include "TeskMac/system/MacOVTunnelClient.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskMac/system/NewestPathReport.hpp"
#include "TeskPlatform/vpn/VPNStatusWait.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace {

constexpr double kStartPollSeconds = 0.05;
constexpr double kStartLimitSeconds = 30;
constexpr double kDisconnectedGraceSeconds = 1;
constexpr double kStopPollSeconds = 0.05;
constexpr double kStopLimitSeconds = 10;
constexpr double kStatusStreamSeconds = 0.25;
// How long the status stream waits for a service it cannot reach before it reports the tunnel
// as invalid. A dropped link is not a status: the tunnel runs on in the service, and the link
// reconnects by itself (one attempt takes at most the hello's 5 s, after connect retries of as
// long), so only a service that stays away this long ends the connection.
constexpr double kUnreachableLimitSeconds = 10;
constexpr double kSampleSeconds = 1;
constexpr double kSamplePollSeconds = 0.05;

bool isDown(long long raw) {
  return raw == platform::vpnstatus::disconnected || raw == platform::vpnstatus::invalid;
}

// A status the service reported (0...5); anything else means it cannot be reached right now.
bool isKnown(long long raw) {
  return raw >= 0 && raw <= 5;
}

// Waits for the connection's next status report, at most `limit` seconds. Nothing reports while
// the service cannot be reached, so then it looks again after `unreachablePace`, which also has
// the link try to reconnect. Throws CancellationError when the caller is cancelled.
Async<void> nextStatus(std::shared_ptr<platform::VPNConnection> connection, Clock& clock,
                       double limit, double unreachablePace) {
  if (!isKnown(connection->status())) limit = std::min(limit, unreachablePace);
  co_await platform::waitForStatusChange(std::move(connection), clock, limit);
  co_await checkCancellation();
}

bool isOwned(const platform::VPNManager& manager) {
  return manager.configuration.providerBundleIdentifier == MacAppIdentity::providerID;
}

platform::VPNStartOptions toPlatform(const OVStartOptions::Dictionary& options) {
  platform::VPNStartOptions result;
  for (const auto& [key, value] : options) {
    if (const auto* data = std::get_if<OVStartOptions::Data>(&value)) {
      result.emplace(key, platform::VPNOptionData{data->bytes});
    } else {
      result.emplace(key, std::get<std::string>(value));
    }
  }
  return result;
}

}  // namespace

std::shared_ptr<MacOVTunnelClient> MacOVTunnelClient::make(Environment environment) {
  if (!environment.clock || !environment.preferences || !environment.activateExtension ||
      !environment.pathMonitors)
    throw std::invalid_argument(
        "MacOVTunnelClient needs a clock, preferences, an activation "
        "and path monitors");
  return std::shared_ptr<MacOVTunnelClient>(new MacOVTunnelClient(std::move(environment)));
}

MacOVTunnelClient::MacOVTunnelClient(Environment environment)
    : OVSystemTunnel(environment.pathMonitors), env_(std::move(environment)) {}

MacOVTunnelClient::~MacOVTunnelClient() {
  if (statusWake_) statusWake_->finish();  // the stream's watcher ends with its client
}

long long MacOVTunnelClient::rawStatus() const {
  return manager_ ? manager_->connection()->status() : platform::vpnstatus::invalid;
}

LatestValueStream<OVSystemStatus> MacOVTunnelClient::statuses() {
  // A consumer may simply stop reading (the coordinator's observation returns after a drop
  // without ending its stream), so a watcher cannot rely on its stream's end alone: it also ends
  // as soon as a newer stream replaces its own, leaving at most one per client.
  if (statusStream_) statusStream_->finish();
  if (statusWake_) statusWake_->finish();
  const std::uint64_t generation = ++statusGeneration_;
  LatestValueStream<OVSystemStatus> stream;
  LatestValueStream<bool> wake;  // prepare(), a newer stream and the destructor end a wait
  statusStream_ = stream;
  statusWake_ = wake;
  std::weak_ptr<MacOVTunnelClient> weak = weak_from_this();
  Clock* clock = env_.clock;
  auto task = spawn(env_.executor, [weak, stream, wake, clock, generation]() -> Async<void> {
    std::optional<long long> remembered;
    std::optional<double> unreachableSince;
    for (;;) {
      auto client = weak.lock();
      if (!client || client->statusGeneration_ != generation) break;
      const long long raw = client->rawStatus();
      std::shared_ptr<platform::VPNConnection> connection;
      if (client->manager_) connection = client->manager_->connection();
      client.reset();
      // While the service cannot be reached the last reported status stands, up to the bound:
      // once the link is back, the status the service then reports follows (or nothing, when it
      // is the same).
      bool report = true;
      std::optional<double> limit;
      if (raw != platform::vpnstatus::unreachable) {
        unreachableSince.reset();
      } else {
        const double now = clock->now();
        if (!unreachableSince) unreachableSince = now;
        const double left = kUnreachableLimitSeconds - (now - *unreachableSince);
        report = left <= 0;
        // Nothing reports while the service cannot be reached: look again at the old pace,
        // which also has the link find it again.
        limit = report ? kStatusStreamSeconds : std::min(kStatusStreamSeconds, left);
      }
      if (report && (!remembered || *remembered != raw)) {
        stream.yield(ovSystemStatusFromRaw(raw));
        remembered = raw;
      }
      co_await platform::waitForStatusChange(connection, *clock, limit, wake);
      if (co_await isCancelled()) break;
    }
    stream.finish();
  });
  stream.onTermination([task] { task.cancel(); });
  return stream;
}

Async<std::vector<std::shared_ptr<platform::VPNManager>>> MacOVTunnelClient::ownedManagers(
    platform::VPNPreferences& preferences) {
  auto all = co_await preferences.loadAll();
  std::vector<std::shared_ptr<platform::VPNManager>> owned;
  for (auto& manager : all) {
    if (manager && isOwned(*manager)) owned.push_back(std::move(manager));
  }
  if (owned.size() >= 2) throw OVFailure(OVFailure::Kind::unavailable);
  co_return owned;
}

Async<void> MacOVTunnelClient::prepare() {
  auto self = shared_from_this();
  if (env_.bundleIdentifier != MacAppIdentity::containerID)
    throw OVFailure(OVFailure::Kind::unsupportedEngine);
  co_await env_.activateExtension();
  auto preferences = env_.preferences;
  auto owned = co_await ownedManagers(*preferences);
  co_await checkCancellation();
  auto manager = owned.empty() ? preferences->makeManager() : owned.front();
  if (!isDown(manager->connection()->status())) throw OVFailure(OVFailure::Kind::unavailable);

  // Built whole each time: nothing of an older configuration survives.
  platform::VPNConfiguration configuration;
  configuration.providerBundleIdentifier = MacAppIdentity::providerID;
  configuration.serverAddress = serverAddress;
  configuration.providerConfiguration = {{"schemaVersion", 1}};
  configuration.includeAllNetworks = true;
  configuration.excludeLocalNetworks = false;
  configuration.enforceRoutes = false;
  configuration.localizedDescription = localizedDescription;
  configuration.isEnabled = true;
  configuration.isOnDemandEnabled = false;
  manager->configuration = std::move(configuration);

  co_await preferences->save(*manager);
  co_await preferences->reload(*manager);
  co_await checkCancellation();
  manager_ = std::move(manager);
  if (statusWake_) statusWake_->yield(true);  // a status stream follows the new configuration
}

Async<void> MacOVTunnelClient::start(std::shared_ptr<OVTicketLease> lease) {
  auto self = shared_from_this();
  if (!lease) throw std::invalid_argument("start without a lease");
  if (!manager_ || !isDown(rawStatus())) throw OVFailure(OVFailure::Kind::unavailable);
  co_await checkCancellation();
  attemptInterfaces_ = co_await samplePhysicalInterfaces();
  co_await checkCancellation();
  const OVMaterial material = lease->consume(env_.clock->now());
  const auto encoded = OVStartOptions::encode(material, env_.clock->now());
  const std::string attemptID = crypto::uuidString();
  activeAttemptID_ = attemptID;
  sessionDrops_.clear();
  auto options = toPlatform(encoded);
  options.emplace(std::string(OVStartOptions::attemptIDKey), attemptID);

  // From here on the tunnel may have been asked to start: every failure stops it again.
  std::exception_ptr failure;
  try {
    co_await checkCancellation();
    auto connection = manager_->connection();
    co_await connection->startTunnel(std::move(options));
    const double startedAt = env_.clock->now();
    for (;;) {
      const long long raw = rawStatus();
      if (raw == platform::vpnstatus::connected) co_return;
      co_await checkCancellation();
      const double elapsed = env_.clock->now() - startedAt;
      // A status outside 0...5 (the service cannot be reached) counts as invalid here.
      const bool invalid = ovSystemStatusFromRaw(raw) == OVSystemStatus::invalid;
      if (elapsed >= kStartLimitSeconds || !manager_ || invalid ||
          (elapsed > kDisconnectedGraceSeconds && raw == platform::vpnstatus::disconnected))
        throw OVFailure(OVFailure::Kind::unavailable);
      // Connected is seen the moment the service reports it. Only a disconnected status, which
      // fails once the first second is over, is looked at again at the polling pace.
      const double limit = raw == platform::vpnstatus::disconnected ? kStartPollSeconds
                                                                    : kStartLimitSeconds - elapsed;
      co_await platform::waitForStatusChange(connection, *env_.clock, limit);
      co_await checkCancellation();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  const bool cancelled = isCancellation(failure);
  DiagnosticCodes codes;
  if (!cancelled) {
    std::optional<std::filesystem::path> documents;
    if (env_.documentsDirectory) documents = env_.documentsDirectory();
    codes = co_await shielded(captureDiagnostic(env_.preferences, std::move(documents),
                                                "startFailure", attemptID, sessionDrops_));
  }
  co_await shielded(stop());
  if (cancelled) throw CancellationError();
  if (codes.retryCode) throw OVFailure::transientTransport(*codes.retryCode);
  throw OVFailure::tunnelFailure(codes.code.value_or(0));
}

Async<void> MacOVTunnelClient::stop() {
  auto self = shared_from_this();
  if (!manager_) co_return;
  const auto connection = manager_->connection();
  connection->stopTunnel();
  const double startedAt = env_.clock->now();
  for (;;) {
    if (!manager_ || isDown(rawStatus())) co_return;
    const double elapsed = env_.clock->now() - startedAt;
    if (elapsed >= kStopLimitSeconds) throw OVFailure(OVFailure::Kind::cleanupFailed);
    co_await nextStatus(connection, *env_.clock, kStopLimitSeconds - elapsed, kStopPollSeconds);
  }
}

Async<std::optional<OVNetworkChangePolicy::Interfaces>>
MacOVTunnelClient::samplePhysicalInterfaces() {
  NewestPathReport report(env_.pathMonitors, "brenn.teskvpn.mac.interface-baseline");
  const double startedAt = env_.clock->now();
  while (env_.clock->now() - startedAt < kSampleSeconds) {
    co_await checkCancellation();
    if (const auto path = report.current(); path && path->satisfied) {
      auto interfaces = OVNetworkChangePolicy::interfacesOf(*path);
      if (!interfaces.empty()) co_return interfaces;
    }
    co_await env_.clock->sleep(kSamplePollSeconds);
  }
  co_return std::nullopt;
}

Async<void> MacOVTunnelClient::waitUntilDown(std::shared_ptr<platform::VPNConnection> connection,
                                             Clock& clock) {
  connection->stopTunnel();
  const double startedAt = clock.now();
  for (;;) {
    if (isDown(connection->status())) co_return;
    const double elapsed = clock.now() - startedAt;
    if (elapsed >= kStopLimitSeconds) throw OVFailure(OVFailure::Kind::cleanupFailed);
    co_await nextStatus(connection, clock, kStopLimitSeconds - elapsed, kStopPollSeconds);
  }
}

Async<std::vector<OVSystemStatus>> MacOVTunnelClient::inspectOwnedStatuses(
    std::shared_ptr<platform::VPNPreferences> preferences) {
  const auto owned = co_await ownedManagers(*preferences);
  std::vector<OVSystemStatus> statuses;
  for (const auto& manager : owned) {
    const long long raw = manager->connection()->status();
    // Unknown values are reported as a tunnel that is up, so start-up asks for a stop.
    statuses.push_back(raw >= 0 && raw <= 5 ? ovSystemStatusFromRaw(raw)
                                            : OVSystemStatus::reasserting);
  }
  co_return statuses;
}

Async<void> MacOVTunnelClient::stopOwnedForStartup(
    std::shared_ptr<platform::VPNPreferences> preferences, Clock& clock) {
  const auto owned = co_await ownedManagers(*preferences);
  if (owned.empty()) co_return;
  co_await waitUntilDown(owned.front()->connection(), clock);
}

Async<void> MacOVTunnelClient::removeOwnedPreferencesForUninstall(
    std::shared_ptr<platform::VPNPreferences> preferences) {
  const auto owned = co_await ownedManagers(*preferences);
  for (const auto& manager : owned) {
    if (!isDown(manager->connection()->status())) throw OVFailure(OVFailure::Kind::cleanupFailed);
    co_await preferences->remove(*manager);
  }
}

}  // namespace tesk
