/*
 * Builds the window's whole object graph from the environment in one pass on the given executor.
 * The HTTP client, credential vault and membership transport feed the member service. The
 * installer, when there is one, drives both the service's activation and its removal. The VPN
 * preferences feed the tunnel client, the connection coordinator and the start-up recovery. Every
 * object that must outlive this call is kept in the returned parts, either directly or captured in
 * a lambda.
 */
#include "TeskMac/app/MacComposition.hpp"

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskMac/app/MacMemberClient.hpp"
#include "TeskMac/system/DirectSystemExtension.hpp"
#include "TeskMac/system/DirectUninstallController.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "TeskMac/system/UserDocumentsDirectory.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"

namespace tesk {

MacOVViewParts buildMacParts(const AppEnvironment& environment, Executor executor,
                             std::function<void()> quit) {
  // Lambdas below capture this reference, so they hold the Clock object itself; the environment
  // declares that it outlives the application.
  Clock& clock = *environment.clock;
  MacOVViewParts parts;

  // HTTPS: the system's authorities, or the test's or demo's own in their place.
  std::shared_ptr<platform::HttpClient> http;
  // A custom authority needs a client of its own. Without one, every caller shares a single client
  // that trusts the system authorities.
  if (environment.apiCertificateAuthority) {
    platform::CurlHttpClient::Options options;
    options.trustAnchorPEM = environment.apiCertificateAuthority;
    http = std::make_shared<platform::CurlHttpClient>(options);
  } else {
    http = platform::CurlHttpClient::shared();
  }
  auto vault = MacMemberClient::vault(environment.secrets);
  auto transport = std::make_shared<MemberHTTPTransport>(environment.apiBaseURL, http);
  auto notices = std::make_shared<OfficialNoticeService>(environment.apiBaseURL, http, clock);
  auto service = OVMemberService::make({}, transport, vault, AppleClientPlatform::macOS,
                                       OVTrustPolicy::centralHTTPS,
                                       AppleOVCapabilities::registrationNodeIDs(), notices, clock);

  auto preferences =
      platform::ServiceVPNPreferences::make(executor, clock, environment.tunnelSocket);

  // The service's activation before a tunnel is prepared, and the uninstall. The window's
  // objects own them (not a process-wide slot), so they go with the window, before the worker
  // that serves their sockets.
  std::function<Async<void>()> activate = []() -> Async<void> { co_return; };
  // The alerts are made before the installer branch because the uninstall controller takes them.
  // They are made even when there is no installer, so parts always has them.
  parts.uninstallAlerts = std::make_shared<MacUninstallAlerts>(std::move(quit));
  auto installer = environment.installer;
  // An installer given in the environment wins. The factory runs only when none is given, and on
  // this window's executor.
  if (!installer && environment.makeInstaller) installer = environment.makeInstaller(executor);
  // Without an installer, activate stays the no-op coroutine, and removalBlocks, removalMessage
  // and prepareRemoval stay unset.
  if (installer) {
    auto extension = DirectSystemExtension::make(
        {executor, &clock, installer, environment.identity, environment.requiredFolder});
    activate = [extension] { return extension->ensureActivated(); };
    auto removal = DirectUninstallController::make({executor, &clock, installer, preferences,
                                                    parts.uninstallAlerts, environment.identity,
                                                    environment.requiredFolder});
    // These point into the controller's own members. The controller stays alive because the
    // prepareRemoval lambda below holds a shared copy of it.
    parts.removalBlocks = &removal->blocksConnections;
    parts.removalMessage = &removal->message;
    parts.prepareRemoval = [removal] { return removal->prepareRemoval(); };
  }
  MacOVTunnelClient::Environment tunnelEnvironment;
  tunnelEnvironment.executor = executor;
  tunnelEnvironment.clock = &clock;
  tunnelEnvironment.preferences = preferences;
  tunnelEnvironment.activateExtension = activate;
  tunnelEnvironment.pathMonitors = environment.pathMonitors;
  // The lambda defers the documents folder lookup to each call instead of fixing it now.
  tunnelEnvironment.documentsDirectory = [] { return userDocumentsDirectory(); };
  tunnelEnvironment.bundleIdentifier = environment.identity.bundleIdentifier;
  auto tunnel = MacOVTunnelClient::make(std::move(tunnelEnvironment));
  auto coordinator = std::make_shared<OVConnectionCoordinator>(executor, clock, tunnel);

  AppModelArguments arguments;
  arguments.service = service;
  arguments.connection = coordinator;
  arguments.automaticRecovery = false;
  arguments.enforceMembership = true;
  arguments.allowInitialFailover = false;
  arguments.capacityAwareConnections = true;
  arguments.centralAllocationConnections = true;

  parts.model = AppModel::make(std::move(arguments), AppModelEnvironment{executor, clock});
  parts.startup = StartupPreparation::make(executor, environment.pathMonitors);
  auto inspect = [preferences] { return MacOVTunnelClient::inspectOwnedStatuses(preferences); };
  // The same function is given to the recovery and kept in parts, so start-up recovery and any
  // later caller stop owned tunnels the same way.
  auto stopOwned = [preferences, &clock] {
    return MacOVTunnelClient::stopOwnedForStartup(preferences, clock);
  };
  parts.recovery = std::make_shared<OVStartupRecovery>(inspect, stopOwned, true);
  parts.stopOwned = stopOwned;
  return parts;
}

}  // namespace tesk
