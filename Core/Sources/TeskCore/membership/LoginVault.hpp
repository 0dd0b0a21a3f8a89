// The role of a credential store: device id, saved login and automatic-login consent.
#pragma once

#include <optional>
#include <string>

#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Every operation may fail with a VaultFailure (or the JSON reader's or writer's error) and may
// be called from any task; an implementation serialises its callers. The two consent operations
// have defaults for a store without consent handling: automatic login is off and cannot be
// switched on.
class LoginVault {
 public:
  virtual ~LoginVault() = default;

  // This installation's device id; created and stored on first use, then never changed.
  virtual Async<std::string> deviceID() = 0;
  // The saved login, or none.
  virtual Async<std::optional<MemberCredentials>> savedLogin() = 0;
  // Stores the login; refused with VaultFailure(consentRequired) unless the user asked for it.
  virtual Async<void> saveLogin(MemberCredentials credentials, bool userRequested) = 0;
  // Turns automatic login off, then deletes the saved login. The device id stays.
  virtual Async<void> clearLogin() = 0;
  // Default: false.
  virtual Async<bool> automaticLoginEnabled();
  // Default: enabling fails with VaultFailure(unavailable); disabling succeeds and does nothing.
  virtual Async<void> setAutomaticLoginEnabled(bool enabled);
};

}  // namespace tesk
