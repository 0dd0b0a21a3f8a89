/*
 * Default consent handling: reports automatic login as off, refuses to enable it, accepts
 * disabling it.
 */
#include "TeskCore/membership/LoginVault.hpp"

#include "TeskCore/membership/VaultFailure.hpp"

namespace tesk {

Async<bool> LoginVault::automaticLoginEnabled() {
  co_return false;
}

Async<void> LoginVault::setAutomaticLoginEnabled(bool enabled) {
  if (enabled) throw VaultFailure(VaultFailure::Kind::unavailable);
  co_return;
}

}  // namespace tesk
