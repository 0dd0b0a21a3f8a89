// Runs the removal of the application's system parts: confirmation, the plan, the result, and
// the blocking flag and message the window shows meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TeskMac/system/DirectUninstallAlerts.hpp"
#include "TeskMac/system/DirectUninstallPlan.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/install/SystemExtensionInstaller.hpp"
#include "TeskPlatform/vpn/VPNPreferences.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// Confined to the main thread (`Environment::executor`). Keeps the keyring items, accounts and
// other VPN configurations; takes out the tunnel, the service and this application's
// configuration, then quits.
class DirectUninstallController : public platform::SystemExtensionRequestDelegate,
                                  public std::enable_shared_from_this<DirectUninstallController> {
 public:
  struct Environment {
    Executor executor;
    Clock* clock = nullptr;  // outlives the controller
    std::shared_ptr<platform::SystemExtensionInstaller> installer;
    std::shared_ptr<platform::VPNPreferences> preferences;
    std::shared_ptr<DirectUninstallAlerts> alerts;
    MacAppIdentity identity;     // MacAppIdentity::current()
    std::string requiredFolder;  // MacAppIdentity::requiredInstallFolder()
  };

  static constexpr double watchdogSeconds = 120;

  static std::shared_ptr<DirectUninstallController> make(Environment environment);
  // The process-wide instance, made once by makeShared() in the application's composition.
  static std::shared_ptr<DirectUninstallController> makeShared(Environment environment);
  static std::shared_ptr<DirectUninstallController> shared();

  // True from the moment a confirmed removal starts; stays true after a failed one for the rest
  // of the process. The window disables its content meanwhile.
  Published<bool> blocksConnections{false};
  // The progress or result text the window shows over its content.
  Published<std::string> message;

  // The menu command. Never throws. Does nothing while a removal runs, after a failed one, or
  // while its own confirmation is still open.
  Async<void> prepareRemoval();

  // SystemExtensionRequestDelegate, for the deactivation request in flight only.
  platform::ReplacementAction actionForReplacing(const platform::SystemExtensionRequest&,
                                                 const platform::ServiceBundleInfo&,
                                                 const platform::ServiceBundleInfo&) override;
  void needsUserApproval(const platform::SystemExtensionRequest& request) override;
  void didFinish(const platform::SystemExtensionRequest& request,
                 platform::SystemExtensionResult result) override;
  void didFail(const platform::SystemExtensionRequest& request,
               const PlatformError& error) override;

 private:
  class Failure;
  using Result = std::optional<DirectUninstallOutcome>;  // none: failed, see `failure`

  explicit DirectUninstallController(Environment environment);
  Async<void> runRemoval();
  Async<DirectUninstallOutcome> deactivate();
  void finish(std::optional<DirectUninstallOutcome> outcome, std::exception_ptr failure);
  // Runs `action` in a main-thread task of its own if `request` is the one in flight.
  template <class F>
  void onCurrent(const platform::SystemExtensionRequest& request, F action);

  Environment env_;
  std::string identifier_ = MacAppIdentity::providerID;
  bool inProgress_ = false;
  std::shared_ptr<platform::SystemExtensionRequest> request_;
  std::uint64_t requestNumber_ = 0;
  std::optional<OneShot<DirectUninstallOutcome>> reply_;
  std::optional<TaskHandle<void>> watchdog_;
};

}  // namespace tesk
