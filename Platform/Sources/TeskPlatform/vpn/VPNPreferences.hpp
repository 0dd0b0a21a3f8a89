// The application's VPN configurations in the tunnel service: load, save, reload and remove.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TeskPlatform/vpn/VPNConfiguration.hpp"
#include "TeskPlatform/vpn/VPNConnection.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk::platform {

// One configuration as loaded (or newly made): its editable properties and its connection.
// `configuration` changes only locally until VPNPreferences::save() writes it.
class VPNManager {
 public:
  virtual ~VPNManager() = default;

  VPNConfiguration configuration;

  // The service's name for the saved configuration; empty until the first save.
  virtual std::string identifier() const = 0;
  // The configuration's connection; the same object for the manager's life. A manager never
  // saved has one that reports invalid and refuses to start.
  virtual std::shared_ptr<VPNConnection> connection() const = 0;
};

// Used on the owner's executor. Every operation is one request to the service; failures are
// the service's PlatformError, passed on unchanged.
class VPNPreferences {
 public:
  virtual ~VPNPreferences() = default;

  // Every saved configuration, in the service's order. Nothing installed (no service to ask)
  // is an empty list, not a failure.
  virtual Async<std::vector<std::shared_ptr<VPNManager>>> loadAll() = 0;

  // A new configuration, not yet saved.
  virtual std::shared_ptr<VPNManager> makeManager() = 0;

  // Writes `manager.configuration`; the first save gives it its identifier.
  virtual Async<void> save(VPNManager& manager) = 0;

  // Reads the saved properties back into `manager.configuration`.
  virtual Async<void> reload(VPNManager& manager) = 0;

  // Removes the saved configuration (the service refuses while its tunnel is not down).
  virtual Async<void> remove(VPNManager& manager) = 0;
};

}  // namespace tesk::platform
