// The application's system tunnel: owns its one VPN configuration in the tunnel service, starts
// the tunnel with one attempt's start options, follows it, stops it and reads back why it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"
#include "TeskCore/openvpn/OVSystemTunnel.hpp"
#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskPlatform/vpn/VPNPreferences.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk {

// Confined to the main thread (`Environment::executor`): every operation is called and
// completes there. Held by std::shared_ptr (the status stream holds it weakly).
class MacOVTunnelClient : public OVSystemTunnel,
                          public std::enable_shared_from_this<MacOVTunnelClient> {
 public:
  struct Environment {
    Executor executor;
    Clock* clock = nullptr;  // outlives the client and every call
    std::shared_ptr<platform::VPNPreferences> preferences;
    // Makes sure the tunnel service is installed and active (DirectSystemExtension).
    std::function<Async<void>()> activateExtension;
    // Monitors for the interface sampling and the network waits.
    platform::PathMonitorFactory pathMonitors;
    // Where the diagnostics file goes; none skips writing it.
    std::function<std::optional<std::filesystem::path>()> documentsDirectory;
    // The running application's identifier (MacAppIdentity::current()).
    std::string bundleIdentifier;
  };

  // The pair captureDiagnostic() returns.
  struct DiagnosticCodes {
    std::optional<std::int64_t> code;
    std::optional<std::int64_t> retryCode;
    friend bool operator==(const DiagnosticCodes&, const DiagnosticCodes&) = default;
  };

  static constexpr const char* serverAddress = "TeskVPN OV";
  static constexpr const char* localizedDescription = "테스크 VPN Mac OV 개발";

  static std::shared_ptr<MacOVTunnelClient> make(Environment environment);
  ~MacOVTunnelClient() override;

  // OVSystemTunnel.
  // The stream yields the configuration's current status first, then each change as the service
  // reports it; raw values outside 0...5 and no configuration read as invalid. A service that
  // cannot be reached reports nothing: the stream looks again every 250 ms (which has the link
  // reconnect) and yields the status the service reports once it is back; only after 10 s
  // without it does it yield invalid. One stream at a time: a new call finishes the previous
  // stream and ends its watcher.
  LatestValueStream<OVSystemStatus> statuses() override;
  // Checks the identifier, activates the service, then finds or creates the one owned
  // configuration, rewrites all its properties, saves and reloads it. Fails with
  // OVFailure(unavailable), writing nothing, when two or more are owned or the owned one is not
  // down.
  Async<void> prepare() override;
  // Samples the physical network, consumes the lease, encodes the options with a fresh attempt
  // identifier and starts; returns as soon as the service reports connected (30 s; disconnected
  // is tolerated for 1 s). A failure writes the diagnostics file, stops the tunnel (10 s) and
  // throws transientTransport(retryCode) or tunnelFailure(code); a cancellation stops it and throws
  // CancellationError, without diagnostics.
  Async<void> start(std::shared_ptr<OVTicketLease> lease) override;
  // Asks for a stop whatever the status and waits (10 s) until the service reports it down;
  // OVFailure(cleanupFailed) otherwise. Nothing to do without a configuration.
  Async<void> stop() override;
  // Also keeps the reply's drop counters for the diagnostics file of the session.
  Async<std::optional<OVTrafficSnapshot>> trafficSnapshot() override;
  // Asked once a connected tunnel went down by itself: also writes the diagnostics file (phase
  // "stopFailure") with the error chain and the session's last drop counters.
  Async<OVInterruption> interruptionReason() override;
  // Fails at once when the latest start saw no usable network; otherwise waits (200 ms polls,
  // 20 s) for a usable path with exactly the start's interface kinds.
  Async<void> waitForRecoveryNetwork() override;

  // The latest start's attempt identifier and sampled interface kinds (kept after it ends).
  const std::optional<std::string>& activeAttemptID() const { return activeAttemptID_; }
  const std::optional<OVNetworkChangePolicy::Interfaces>& attemptInterfaces() const {
    return attemptInterfaces_;
  }

  // Operations on the owned configuration without an instance.
  // The statuses of the owned configurations (none or one); raw values outside 0...5 read as
  // reasserting (not down).
  static Async<std::vector<OVSystemStatus>> inspectOwnedStatuses(
      std::shared_ptr<platform::VPNPreferences> preferences);
  // Stops the owned configuration's tunnel and waits until it is down (10 s).
  static Async<void> stopOwnedForStartup(std::shared_ptr<platform::VPNPreferences> preferences,
                                         Clock& clock);
  // Removes every owned configuration; OVFailure(cleanupFailed) for one that is not down.
  static Async<void> removeOwnedPreferencesForUninstall(
      std::shared_ptr<platform::VPNPreferences> preferences);
  // Writes the diagnostics file for `phase`, with the session's drop counters `drops`, and
  // returns the failed start's codes: `code` is the stop code of this attempt's provider error in
  // the last disconnect error's chain (none when the chain holds none), `retryCode` the
  // transient code 1004 or 1005 of it.
  static Async<DiagnosticCodes> captureDiagnostic(
      std::shared_ptr<platform::VPNPreferences> preferences,
      std::optional<std::filesystem::path> documents, std::string phase,
      std::optional<std::string> attemptID, std::map<std::string, std::uint64_t> drops = {});

 private:
  explicit MacOVTunnelClient(Environment environment);

  // The owned configurations in the service's order; OVFailure(unavailable) for two or more.
  static Async<std::vector<std::shared_ptr<platform::VPNManager>>> ownedManagers(
      platform::VPNPreferences& preferences);
  static Async<void> waitUntilDown(std::shared_ptr<platform::VPNConnection> connection,
                                   Clock& clock);
  long long rawStatus() const;
  Async<std::optional<OVNetworkChangePolicy::Interfaces>> samplePhysicalInterfaces();
  Async<void> waitForPhysicalNetwork(std::optional<OVNetworkChangePolicy::Interfaces> matching);

  Environment env_;
  std::shared_ptr<platform::VPNManager> manager_;
  std::optional<std::string> activeAttemptID_;
  std::optional<OVNetworkChangePolicy::Interfaces> attemptInterfaces_;
  // The drop counters of the newest traffic reply of `activeAttemptID_`'s session.
  std::map<std::string, std::uint64_t> sessionDrops_;
  // The newest status stream; its watcher runs while `statusGeneration_` is its own and wakes
  // on `statusWake_` besides the service's reports.
  std::optional<LatestValueStream<OVSystemStatus>> statusStream_;
  std::optional<LatestValueStream<bool>> statusWake_;
  std::uint64_t statusGeneration_ = 0;
};

}  // namespace tesk
