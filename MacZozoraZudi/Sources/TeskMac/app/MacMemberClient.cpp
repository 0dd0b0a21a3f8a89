/*
 * Makes a credential vault over the given secret store, keyed by the vault's application service
 * name and the macOS client platform.
 */
#include "TeskMac/app/MacMemberClient.hpp"

namespace tesk {

std::shared_ptr<CredentialVault> MacMemberClient::vault(
    std::shared_ptr<platform::SecretStore> store) {
  return std::make_shared<CredentialVault>(std::move(store),
                                           std::string(CredentialVault::applicationService),
                                           AppleClientPlatform::macOS);
}

}  // namespace tesk
