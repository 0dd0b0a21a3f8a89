#include "TeskMac/app/MacComposition.hpp"

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "TeskMac/system/UserDocumentsDirectory.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"

namespace tesk {

MacOVViewParts buildMacParts(const AppEnvironment& environment, Executor executor) {
  Clock& clock = *environment.clock;

  // HTTPS: the system's authorities, or the test's or demo's own in their place.
  std::shared_ptr<platform::HttpClient> http;
  if (environment.apiCertificateAuthority) {
    platform::CurlHttpClient::Options options;
    options.trustAnchorPEM = environment.apiCertificateAuthority;
    http = std::make_shared<platform::CurlHttpClient>(options);
  } else {
    http = platform::CurlHttpClient::shared();
  }
  auto vault = std::make_shared<CredentialVault>(environment.secrets,
                                                 std::string(CredentialVault::applicationService),
                                                 AppleClientPlatform::macOS);
  auto transport = std::make_shared<MemberHTTPTransport>(environment.apiBaseURL, http);
  auto notices = std::make_shared<OfficialNoticeService>(environment.apiBaseURL, http, clock);
  auto service = OVMemberService::make({}, transport, vault, AppleClientPlatform::macOS,
                                       OVTrustPolicy::centralHTTPS,
                                       AppleOVCapabilities::registrationNodeIDs(), notices, clock);

  auto preferences =
      platform::ServiceVPNPreferences::make(executor, clock, environment.tunnelSocket);
  MacOVTunnelClient::Environment tunnelEnvironment;
  tunnelEnvironment.executor = executor;
  tunnelEnvironment.clock = &clock;
  tunnelEnvironment.preferences = preferences;
  tunnelEnvironment.activateExtension = environment.activateService;
  tunnelEnvironment.pathMonitors = environment.pathMonitors;
  tunnelEnvironment.documentsDirectory = [] { return userDocumentsDirectory(); };
  tunnelEnvironment.bundleIdentifier = environment.bundleIdentifier;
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

  MacOVViewParts parts;
  parts.model = AppModel::make(std::move(arguments), AppModelEnvironment{executor, clock});
  parts.startup = StartupPreparation::make(executor, environment.pathMonitors);
  auto inspect = [preferences] { return MacOVTunnelClient::inspectOwnedStatuses(preferences); };
  auto stopOwned = [preferences, &clock] {
    return MacOVTunnelClient::stopOwnedForStartup(preferences, clock);
  };
  parts.recovery = std::make_shared<OVStartupRecovery>(inspect, stopOwned, true);
  parts.stopOwned = stopOwned;
  return parts;
}

}  // namespace tesk
