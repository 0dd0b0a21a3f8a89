// The provider as the tunnel host drives it, and the host as the provider reaches back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk {

// What a provider may ask of the host that runs it (the system, to the provider). Main thread.
class TunnelProviderHost {
 public:
  virtual ~TunnelProviderHost() = default;
  // The provider ends its tunnel: with a stop-code error or a plain failure, or none. The host
  // records the error and then runs the provider's stopTunnel once.
  virtual void cancelTunnel(std::optional<PlatformError> error) = 0;
  // Shown as status 4 (reasserting) while the tunnel is connected.
  virtual void setReasserting(bool on) = 0;
};

// Why the host stops a provider, as the provider logs it.
enum class TunnelStopReason : long { userInitiated = 1, providerFailed = 2, serviceShutdown = 9 };

// One provider per start (a provider that still holds a runtime is kept by the host and given
// the next start, which it refuses). All calls on the host's executor.
class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  // Completes when the tunnel is up; throws PlatformError (a stop-code error or a plain failure).
  virtual Async<void> startTunnel(std::optional<OVStartOptions::Dictionary> options) = 0;
  // Never throws; completes when the provider's stop has finished.
  virtual Async<void> stopTunnel(TunnelStopReason reason) = 0;
  // The reply to an application message, or none.
  virtual Async<std::optional<std::string>> handleAppMessage(std::string message) = 0;
  // True while the provider holds a runtime (a start in progress, a tunnel, or an unfinished
  // cleanup).
  virtual bool holdsRuntime() const = 0;
};

// What a new provider is given: the configuration it was started under and its host.
struct TunnelProviderContext {
  platform::TunnelConfiguration configuration;
  std::weak_ptr<TunnelProviderHost> host;
};

using TunnelProviderFactory =
    std::function<std::shared_ptr<TunnelProvider>(const TunnelProviderContext&)>;

}  // namespace tesk
