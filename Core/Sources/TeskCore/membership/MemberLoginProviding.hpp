// The role of a login provider: remembered, saved and automatic login, logout, revocation.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "TeskCore/membership/AppService.hpp"
#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberLoginStage.hpp"
#include "TeskCore/membership/RegisteredDevice.hpp"

namespace tesk {

// Receives the stages a login reaches. May be called from any thread; the receiver moves the
// stage to its own thread.
using MemberLoginProgress = std::function<void(MemberLoginStage)>;

// Three operations have defaults, so a provider without automatic login or device revocation
// still plays the role: automatic login is then off for good and revocation is refused.
class MemberLoginProviding : public AppService {
 public:
  using AppService::login;

  virtual Async<AccountSession> login(std::string username, std::string password,
                                      bool remember) = 0;
  // Default: reports `authenticating`, then runs the login above with the same arguments (the
  // stage is reported even when that login then fails).
  virtual Async<AccountSession> login(std::string username, std::string password, bool remember,
                                      MemberLoginProgress progress);
  virtual Async<std::optional<MemberCredentials>> savedLogin() = 0;
  // Default: none.
  virtual Async<std::optional<MemberCredentials>> automaticLogin();
  // Default: enabling fails with VaultFailure(unavailable); disabling succeeds and does nothing.
  virtual Async<void> setAutomaticLoginEnabled(bool enabled);
  // Signs out and forgets the saved login.
  virtual Async<void> clearSavedLogin() = 0;
  // Default: fails with MemberFailure(transportNotVerified) without any request.
  virtual Async<void> revokeDevice(RegisteredDevice device, MemberCredentials credentials);
};

}  // namespace tesk
