#pragma once
// The factory of the application's credential vault.

#include <memory>

#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskPlatform/secrets/SecretStore.hpp"

namespace tesk {

struct MacMemberClient {
  // A new vault for the keyring service "brenn.teskvpn.macos.zozorazudi.credentials" and the
  // platform macOS, over `store`.
  static std::shared_ptr<CredentialVault> vault(std::shared_ptr<platform::SecretStore> store);
};

}  // namespace tesk
