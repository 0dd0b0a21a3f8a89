#include "TeskMac/app/MacComposition.hpp"

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"

namespace tesk {

MacOVViewParts buildMacParts(const AppEnvironment& environment, Executor executor) {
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
  auto notices =
      std::make_shared<OfficialNoticeService>(environment.apiBaseURL, http, *environment.clock);
  auto service = OVMemberService::make(
      {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
      AppleOVCapabilities::registrationNodeIDs(), notices, *environment.clock);

  AppModelArguments arguments;
  arguments.service = service;
  arguments.automaticRecovery = false;
  arguments.enforceMembership = true;
  arguments.allowInitialFailover = false;
  arguments.capacityAwareConnections = true;
  arguments.centralAllocationConnections = true;

  MacOVViewParts parts;
  parts.model =
      AppModel::make(std::move(arguments), AppModelEnvironment{executor, *environment.clock});
  parts.startup = StartupPreparation::make(executor, environment.pathMonitors);
  // Until the tunnel client is composed here, this application owns no configuration.
  parts.recovery = std::make_shared<OVStartupRecovery>(
      []() -> Async<std::vector<OVSystemStatus>> { co_return std::vector<OVSystemStatus>{}; },
      []() -> Async<void> { co_return; }, true);
  parts.stopOwned = []() -> Async<void> { co_return; };
  return parts;
}

}  // namespace tesk
