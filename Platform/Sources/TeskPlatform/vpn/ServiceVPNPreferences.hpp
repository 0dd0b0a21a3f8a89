// The VPN preferences and connections of the application, kept by the tunnel service and
// reached over its socket.
#pragma once

#include <memory>
#include <string>

#include "TeskPlatform/vpn/TunnelServiceLink.hpp"
#include "TeskPlatform/vpn/VPNPreferences.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk::platform {

// Confined to the link's executor. All preferences, managers and connections made from one
// link share its one connection. Failures are the service's PlatformError (a refusal) or the
// link's (the service cannot be reached).
class ServiceVPNPreferences final : public VPNPreferences {
 public:
  explicit ServiceVPNPreferences(std::shared_ptr<TunnelServiceLink> link);
  // A link of its own to the service at `socketPath` (the service's standard socket when empty).
  static std::shared_ptr<ServiceVPNPreferences> make(Executor executor, Clock& clock,
                                                     std::string socketPath = {});

  Async<std::vector<std::shared_ptr<VPNManager>>> loadAll() override;
  std::shared_ptr<VPNManager> makeManager() override;
  Async<void> save(VPNManager& manager) override;
  Async<void> reload(VPNManager& manager) override;
  Async<void> remove(VPNManager& manager) override;

  const std::shared_ptr<TunnelServiceLink>& link() const { return link_; }

 private:
  std::shared_ptr<TunnelServiceLink> link_;
};

}  // namespace tesk::platform
