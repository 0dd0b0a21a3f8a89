// The application's credential store on the session keyring: device id, saved login, consent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/LoginVault.hpp"

namespace tesk::platform {
class SecretStore;
}

namespace tesk {

// Keeps three items under one service name in a SecretStore:
//   "saved-login"             the MemberCredentials as compact JSON {"password","username"}
//   "automatic-login-consent" one byte, 0x01 allowed; anything else (or no item) not allowed
//   "device-id"               "<platform>:" and a lower-case UUID; written once, never replaced
// Every store failure (no keyring, locked, refused) is VaultFailure(unavailable); nothing is
// ever kept anywhere else. Serialised: each operation runs whole, store calls included, on the
// vault's own worker thread before the next one starts, so the read-then-write that creates the
// device id cannot interleave with another call. Operations are not cancellable: a caller's
// cancellation is seen after the store has answered.
class CredentialVault final : public LoginVault {
 public:
  // The service name the application uses.
  static constexpr const char* applicationService = "brenn.teskvpn.macos.zozorazudi.credentials";

  // An absent `service` becomes "brenn.teskvpn." + the platform's raw value +
  // ".development.credentials". Cannot fail.
  CredentialVault(std::shared_ptr<platform::SecretStore> store, std::optional<std::string> service,
                  AppleClientPlatform platform);
  // Waits for the operation in progress, if any.
  ~CredentialVault() override;
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;

  const std::string& service() const;
  AppleClientPlatform platform() const;

  Async<std::string> deviceID() override;
  Async<std::optional<MemberCredentials>> savedLogin() override;
  Async<void> saveLogin(MemberCredentials credentials, bool userRequested) override;
  Async<void> clearLogin() override;
  Async<bool> automaticLoginEnabled() override;
  Async<void> setAutomaticLoginEnabled(bool enabled) override;

  // The item names.
  static constexpr const char* savedLoginAccount = "saved-login";
  static constexpr const char* consentAccount = "automatic-login-consent";
  static constexpr const char* deviceIDAccount = "device-id";

 private:
  struct Items;
  class Worker;

  std::shared_ptr<Items> items_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace tesk
