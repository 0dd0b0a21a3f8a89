// The system half of the tunnel service: configurations, statuses, one tunnel, its provider.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskPacketTunnel/host/TunnelProvider.hpp"
#include "TeskPacketTunnel/store/TunnelConfigurationStore.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// Plays the part the operating system plays for a packet-tunnel provider: keeps the saved
// configurations (through the store), each one's status (0 invalid for an unknown id,
// 1 disconnected, 2 connecting, 3 connected, 4 reasserting, 5 disconnecting) and last
// disconnect error, starts a provider per start and routes application messages to it.
//
// One tunnel at a time. Every end of a tunnel - a failed start, the provider cancelling, a
// requested stop - runs the provider's stopTunnel exactly once (an end during a stop adds no
// second stop), and the tunnel is disconnected only after it and the start have finished. A
// provider still holding a runtime after its stop is kept: the next start retries its cleanup
// first and, once that succeeds, goes to a new provider; while it fails, the start ends there
// with the stop code of an earlier run's state not undone (5103, over what the provider
// reported), as a start refused by the start precondition does. Every stop request runs the
// kept provider's stopTunnel again, so its cleanup is retried until it succeeds and nothing it
// installed is left without an owner. Each end replaces the last error; a requested stop leaves
// none, unless the provider reports a failure from its stop (cancelTunnel while ending, e.g. its
// cleanup failed), which is kept, except after a failed start, whose own error stays. Confined
// to its executor; create with make().
class TunnelHost : public TunnelProviderHost, public std::enable_shared_from_this<TunnelHost> {
 public:
  using StatusHandler = std::function<void(const std::string& configurationID, std::int64_t)>;

  static std::shared_ptr<TunnelHost> make(Executor executor, TunnelConfigurationStore& store,
                                          TunnelProviderFactory factory);

  std::vector<platform::ConfigurationEntry> configurations() const;
  // A new configuration is recorded as `owner`'s in the same write. Throws PlatformError (a
  // refusal chain).
  platform::TunnelConfiguration save(platform::TunnelConfiguration configuration,
                                     std::optional<uid_t> owner = std::nullopt);
  // How many stored configurations `uid` added.
  std::size_t configurationsOwnedBy(uid_t uid) const { return store_.countOwnedBy(uid); }
  // Refused while the configuration's tunnel is not down. Throws PlatformError.
  void remove(const std::string& configurationID);
  // Needs a saved, enabled, disconnected configuration and no other tunnel; the status is
  // connecting when it returns and the provider's start runs on. Throws PlatformError.
  void start(const std::string& configurationID, const platform::TunnelStartOptions& options);
  // Begins the stop of the configuration's tunnel (or of a kept provider's cleanup) and returns;
  // the status says when it is down. Throws PlatformError for an unknown configuration.
  void stop(const std::string& configurationID);
  std::int64_t status(const std::string& configurationID) const;
  std::optional<PlatformError> lastDisconnectError(const std::string& configurationID) const;
  // The active provider's answer; none without a provider for this configuration.
  Async<std::optional<std::string>> providerMessage(const std::string& configurationID,
                                                    std::string message);
  // Stops the tunnel (as a requested stop) and waits until it is down. Never throws.
  Async<void> shutdown();

  // Runs before every start that would make a new provider; none lets it go on. A reason
  // refuses the start (networkNotRestored, with the reason under it) and becomes the
  // configuration's last disconnect error, tagged with the start's attempt id, so that the
  // application reads back why: a stop-code error ("TeskVPN.OVProvider") without attempt id.
  // The service retries its start-up restore here until it succeeds.
  using StartPrecondition = std::function<std::optional<PlatformError>()>;
  void setStartPrecondition(StartPrecondition check) { startPrecondition_ = std::move(check); }
  // Awaited by startPrepared() before a start that would run the precondition: the service
  // retries a failed start-up restore there, off its loop, and waits for it a moment. Must not
  // wait on the executor's thread.
  using StartPreparation = std::function<Async<void>()>;
  void setStartPreparation(StartPreparation prepare) { startPreparation_ = std::move(prepare); }
  // start() after the preparation, when this start would run the precondition; the checks of
  // start() are made after the wait. A stop of the configuration during the wait ends the start
  // there (stoppedBeforeStart): nothing is started. Throws PlatformError as start() does.
  Async<void> startPrepared(std::string configurationID, platform::TunnelStartOptions options);

  [[nodiscard]] Subscription onStatusChanged(StatusHandler handler);
  // True while a kept provider waits for its cleanup (tests).
  bool holdsKeptProvider() const { return kept_ != nullptr; }

  // TunnelProviderHost
  void cancelTunnel(std::optional<PlatformError> error) override;
  void setReasserting(bool on) override;

 private:
  TunnelHost(Executor executor, TunnelConfigurationStore& store, TunnelProviderFactory factory);

  void setStatus(std::int64_t status);
  // `retryKept`: `provider` is a kept one, whose cleanup is retried before a new provider made
  // for this configuration takes the start.
  Async<void> runStart(std::shared_ptr<TunnelProvider> provider,
                       std::optional<OVStartOptions::Dictionary> options,
                       std::optional<platform::TunnelConfiguration> retryKept,
                       std::string attemptID);
  // The one stop path of the active tunnel.
  void endTunnel(TunnelStopReason reason);
  Async<void> runEnd(TunnelStopReason reason);
  Async<void> retryKept();

  Executor executor_;
  TunnelConfigurationStore& store_;
  TunnelProviderFactory factory_;
  StartPrecondition startPrecondition_;
  StartPreparation startPreparation_;
  Log log_;
  std::map<std::string, PlatformError> lastErrors_;
  Published<std::pair<std::string, std::int64_t>> statusEvents_;

  // The active tunnel.
  std::string activeID_;
  std::int64_t activeStatus_ = 1;
  std::shared_ptr<TunnelProvider> provider_;
  TaskHandle<void> startTask_;
  TaskHandle<void> endTask_;
  bool ending_ = false;
  bool stopRequested_ = false;
  bool reasserting_ = false;
  // A provider whose stop left a runtime held.
  std::shared_ptr<TunnelProvider> kept_;
  TaskHandle<void> keptTask_;
  bool retryingKept_ = false;                 // a start is retrying a kept provider's cleanup
  std::optional<PlatformError> keptFailure_;  // what that retry's provider reported
  bool startFailed_ = false;                  // the active tunnel's end is its failed start
  // Stops asked for, by configuration: a prepared start that sees this change while it waits
  // does not start.
  std::map<std::string, std::uint64_t> stopsRequested_;
};

}  // namespace tesk
