#include "TeskMac/app/AppEnvironment.hpp"

#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskMac/app/SingleInstance.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"

namespace tesk {

AppEnvironment AppEnvironment::compiledIn() {
  AppEnvironment environment;
  environment.apiBaseURL = MemberHTTPTransport::productBaseURL();
  environment.tunnelSocket = "/run/brenn.teskvpn/tunnel.sock";
  environment.pathMonitors = platform::NetlinkPathMonitor::factory();
  environment.instanceFolder = SingleInstance::defaultFolder();
  return environment;
}

}  // namespace tesk
