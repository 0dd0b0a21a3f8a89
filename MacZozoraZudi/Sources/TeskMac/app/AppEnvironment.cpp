#include "TeskMac/app/AppEnvironment.hpp"

#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskMac/app/SingleInstance.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskPlatform/secrets/LibsecretStore.hpp"

namespace tesk {

AppEnvironment AppEnvironment::compiledIn() {
  AppEnvironment environment;
  environment.apiBaseURL = MemberHTTPTransport::productBaseURL();
  environment.tunnelSocket = "/run/brenn.teskvpn/tunnel.sock";
  environment.bundleIdentifier = MacAppIdentity::current().bundleIdentifier;
  // Service activation joins here once the installer is composed; until then a tunnel needs the
  // service already installed.
  environment.activateService = []() -> Async<void> { co_return; };
  environment.pathMonitors = platform::NetlinkPathMonitor::factory();
  environment.secrets = std::make_shared<platform::LibsecretStore>();
  environment.instanceFolder = SingleInstance::defaultFolder();
  return environment;
}

}  // namespace tesk
