// The tunnel service's provider: one start of the OpenVPN tunnel, its watchers and its stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/OVDNSOutcome.hpp"
#include "TeskCore/openvpn/OVEngineDriver.hpp"
#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"
#include "TeskCore/openvpn/OVTunnelRuntime.hpp"
#include "TeskPacketTunnel/host/TunnelProvider.hpp"
#include "TeskPacketTunnel/system/AppleTunnelSystem.hpp"
#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskPlatform/tunnel/PacketFilterWatch.hpp"
#include "TeskPlatform/tunnel/TunnelNetwork.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

// Receives the host's start with the start options, checks the configuration (include all
// networks on, exclude local networks off), decodes and re-checks the material, builds the
// engine, the system adapter (over the TUN device and the tunnel network layer) and the
// runtime, and runs them. While the tunnel lives it watches the physical path (a change before
// establishment ends the start with 3001), follows the runtime (an end of the engine cancels
// the tunnel with its stop code), checks the tunnel's resolvers every 15 s (three failed checks
// cancel it with 4001), keeps its leak blocking in place (a table another program removed is put
// back at once; one that cannot be ends the tunnel with the network layer's stop code for the
// table, 5102 or 5008) and answers traffic requests. Failures travel as PlatformErrors: stop
// codes in "TeskVPN.OVProvider" tagged with the attempt id (a failed start chains the engine's
// progress and error masks), plain failures in the OVFailure domain. While it holds a runtime
// it refuses every start; stopTunnel finishes the runtime's stop and cleanup, and keeps the
// runtime when the cleanup is unconfirmed (a later stop tries again). Confined to its executor.
class PacketTunnelProvider final : public TunnelProvider,
                                   public TunnelPlatformAccess,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  // One engine for one start, with the bit masks a failed start reports.
  struct Engine {
    std::shared_ptr<OVEngineDriver> driver;
    std::function<std::uint32_t()> progressFlags;
    std::function<std::uint32_t()> errorFlags;
    // The engine's drop counters while it runs (optional).
    std::function<std::map<std::string, std::uint64_t>()> dropCounters;
  };
  using DNSProbe = std::function<Async<OVDNSOutcome>(std::string device, std::string resolver,
                                                     bool tcp, double deadline)>;

  struct Dependencies {
    Executor executor;
    Clock* clock = nullptr;  // monotonic time, the health loop's sleeps and the probes
    std::function<Engine()> makeEngine;
    std::function<std::shared_ptr<platform::PacketFlow>()> openFlow;
    platform::TunnelNetwork* network = nullptr;  // outlives every provider
    platform::PathMonitorFactory makePathMonitor;
    // Watches the leak-blocking table while the tunnel is connected; none: not watched.
    platform::PacketFilterWatchFactory watchPacketFilter;
    DNSProbe probe;  // TunnelDNSProbe when empty
    // The DNS health checks' time (their loop, deadlines and probes); `clock` when null. The
    // service's test mode passes a faster one, so that tests do not wait out minutes.
    Clock* healthClock = nullptr;
  };

  static std::shared_ptr<PacketTunnelProvider> make(TunnelProviderContext context,
                                                    Dependencies dependencies);
  ~PacketTunnelProvider() override;

  // TunnelProvider
  Async<void> startTunnel(std::optional<OVStartOptions::Dictionary> options) override;
  Async<void> stopTunnel(TunnelStopReason reason) override;
  Async<std::optional<std::string>> handleAppMessage(std::string message) override;
  bool holdsRuntime() const override { return runtime_ != nullptr; }

  // TunnelPlatformAccess
  std::shared_ptr<platform::PacketFlow> packetFlow() override;
  Async<void> setTunnelNetworkSettings(
      std::optional<platform::TunnelNetworkSettings> settings) override;

  // One DNS check over the installed resolvers (public for tests).
  Async<OVDNSOutcome> checkDNS(bool tcpConfirmation);

  // The port of the profile's "remote host port" line; 0 when there is none.
  static std::uint16_t remotePort(const std::string& profile);

 private:
  PacketTunnelProvider(TunnelProviderContext context, Dependencies dependencies);

  PlatformError stopCodeError(std::int64_t code, const std::string& attemptID) const;
  void observe(const std::shared_ptr<OVTunnelRuntime>& runtime, OVTunnelRuntime::State state,
               const std::string& attemptID);
  void monitorPhysicalPath(const std::shared_ptr<OVTunnelRuntime>& runtime,
                           const std::string& attemptID);
  void pathUpdate(const std::weak_ptr<OVTunnelRuntime>& runtime, std::uint64_t generation,
                  const std::string& attemptID, bool available,
                  OVNetworkChangePolicy::Interfaces interfaces);
  Async<void> pathChangeStop(std::shared_ptr<OVTunnelRuntime> runtime, std::string attemptID);
  void stopPathMonitor();
  void armHealthChecks(const std::shared_ptr<OVTunnelRuntime>& runtime,
                       const std::string& attemptID);
  void stopHealthChecks();
  Clock& healthClock() const { return deps_.healthClock ? *deps_.healthClock : *deps_.clock; }
  Async<void> healthLoop(std::weak_ptr<OVTunnelRuntime> runtime, std::string attemptID,
                         std::uint64_t generation);
  void watchLeakBlocking(const std::shared_ptr<OVTunnelRuntime>& runtime,
                         const std::string& attemptID);
  void leakBlockingChanged(const std::weak_ptr<OVTunnelRuntime>& runtime, std::uint64_t generation,
                           const std::string& attemptID, int watchError);
  Async<void> leakBlockingStop(std::shared_ptr<OVTunnelRuntime> runtime, std::string attemptID,
                               platform::TunnelNetworkError failure, std::int64_t code);
  void stopLeakBlockingWatch();
  void cancelTunnel(std::optional<PlatformError> error);
  void setReasserting(bool on);
  void closeFlow();

  TunnelProviderContext context_;
  Dependencies deps_;
  Log lifecycle_;
  std::shared_ptr<OVTunnelRuntime> runtime_;
  Engine engine_;
  std::shared_ptr<AppleTunnelSystem> trafficSystem_;
  std::optional<std::string> trafficAttemptID_;
  Subscription observation_;
  std::unique_ptr<platform::PathMonitor> pathMonitor_;
  std::uint64_t pathGeneration_ = 0;
  OVNetworkChangePolicy networkPolicy_;
  bool networkChanged_ = false;
  bool physicalAvailable_ = false;
  TaskHandle<void> healthTask_;
  std::uint64_t healthGeneration_ = 0;
  std::unique_ptr<platform::PacketFilterWatch> filterWatch_;
  std::uint64_t filterGeneration_ = 0;
  std::shared_ptr<platform::PacketFlow> flow_;
};

}  // namespace tesk
