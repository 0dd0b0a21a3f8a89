/*
 * Default bodies of the login-provider role: a progress login that reports one stage and
 * delegates, no automatic login, enabling refused, and revocation refused.
 */
#include "TeskCore/membership/MemberLoginProviding.hpp"

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/VaultFailure.hpp"

namespace tesk {

Async<AccountSession> MemberLoginProviding::login(std::string username, std::string password,
                                                  bool remember, MemberLoginProgress progress) {
  // An empty progress function is skipped.
  if (progress) progress(MemberLoginStage::authenticating);
  co_return co_await login(std::move(username), std::move(password), remember);
}

Async<std::optional<MemberCredentials>> MemberLoginProviding::automaticLogin() {
  co_return std::nullopt;
}

Async<void> MemberLoginProviding::setAutomaticLoginEnabled(bool enabled) {
  if (enabled) throw VaultFailure(VaultFailure::Kind::unavailable);
  co_return;
}

Async<void> MemberLoginProviding::revokeDevice(RegisteredDevice, MemberCredentials) {
  // The co_return keeps this a coroutine; a body with no co_ keyword would be an ordinary
  // function.
  throw MemberFailure(MemberFailure::Kind::transportNotVerified);
  co_return;
}

}  // namespace tesk
