/*
 * Builds the product's environment from the build's API URL, a fixed tunnel socket, the running
 * application's identity, and the platform's installer, path monitor and keyring.
 */
#include "TeskMac/app/AppEnvironment.hpp"

#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskMac/app/SingleInstance.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskPlatform/secrets/LibsecretStore.hpp"

namespace tesk {

AppEnvironment AppEnvironment::compiledIn() {
  AppEnvironment environment;
  environment.apiBaseURL = MemberHTTPTransport::productBaseURL();
  environment.tunnelSocket = "/run/brenn.teskvpn/tunnel.sock";
  environment.identity = MacAppIdentity::current();
  environment.requiredFolder = MacAppIdentity::requiredInstallFolder();
  environment.makeInstaller = [folder = environment.identity.installFolder](Executor executor) {
    return platform::ServiceSystemExtensionInstaller::make(std::move(executor), folder);
  };
  environment.pathMonitors = platform::NetlinkPathMonitor::factory();
  environment.secrets = std::make_shared<platform::LibsecretStore>();
  environment.instanceFolder = SingleInstance::defaultFolder();
  return environment;
}

}  // namespace tesk
