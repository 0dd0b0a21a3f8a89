// What the SSTP runtime needs of the system: apply the tunnel's network settings, remove them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/AppleTunnelSettings.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

class SSTPRuntimeSystem {
 public:
  virtual ~SSTPRuntimeSystem() = default;
  virtual Async<void> apply(const SSTPIPCP::Configuration& configuration,
                            const std::string& serverIPv4, int mtu) = 0;
  // Failures should be a PlatformError: its code becomes the runtime's cleanupErrorCode.
  virtual Async<void> clear() = 0;
};

// Where the tunnel side sets network settings, shaped like the provider's call: a record to
// apply, or none to remove them. Fails with a PlatformError. The tunnel service implements it.
class SSTPTunnelSettingsSink {
 public:
  virtual ~SSTPTunnelSettingsSink() = default;
  virtual Async<void> setTunnelNetworkSettings(std::optional<AppleTunnelSettings> settings) = 0;
};

// The product's system: builds the settings with SSTPNetworkSettings::make (its failure is
// apply's failure) and hands them to the sink; clear() hands it none.
class SSTPProviderRuntimeSystem final : public SSTPRuntimeSystem {
 public:
  explicit SSTPProviderRuntimeSystem(std::shared_ptr<SSTPTunnelSettingsSink> sink)
      : sink_(std::move(sink)) {}
  Async<void> apply(const SSTPIPCP::Configuration& configuration, const std::string& serverIPv4,
                    int mtu) override;
  Async<void> clear() override;

 private:
  std::shared_ptr<SSTPTunnelSettingsSink> sink_;
};

}  // namespace tesk
