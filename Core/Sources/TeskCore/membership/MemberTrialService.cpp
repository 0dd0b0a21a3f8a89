/*
 * Verifies credentials with one profile request and keeps no session in memory. login() reads the
 * device id from the vault, checks it against the iOS platform, builds a MemberAPI for that
 * device, fetches the profile, then saves or clears the vault's login. The other operations
 * delegate directly to the vault or to the notices service.
 */
#include "TeskCore/membership/MemberTrialService.hpp"

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/MemberAPI.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskCore/membership/NoticePage.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

MemberTrialService::MemberTrialService(std::shared_ptr<MemberTransport> transport,
                                       std::shared_ptr<LoginVault> vault,
                                       std::shared_ptr<AppService> notices)
    : transport_(std::move(transport)), vault_(std::move(vault)), notices_(std::move(notices)) {}

Async<AccountSession> MemberTrialService::login(std::string username, std::string password) {
  co_return co_await login(std::move(username), std::move(password), false);
}

Async<AccountSession> MemberTrialService::login(std::string username, std::string password,
                                                bool remember) {
  // The local copy keeps the vault alive across the suspensions below, independently of the
  // member.
  auto vault = vault_;
  std::string deviceID = co_await vault->deviceID();
  // Refused before any request is sent.
  if (!accepts(AppleClientPlatform::ios, deviceID)) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  const MemberAPI api(transport_, std::move(deviceID), AppleClientPlatform::ios);
  const MemberCredentials credentials{std::move(username), std::move(password)};
  // A failed profile request propagates before the vault is touched.
  MemberProfile profile = co_await api.profile(credentials);
  // Cancellation is checked after the profile and again after the vault write, so a cancelled
  // caller gets no session, though a vault write already made stays.
  co_await checkCancellation();
  if (remember) {
    co_await vault->saveLogin(credentials, true);
  } else {
    co_await vault->clearLogin();
  }
  co_await checkCancellation();
  // The name is copied first because `profile` is moved in the same call, and the order in which
  // arguments are evaluated is unspecified.
  std::string name = profile.username;
  AccountSession session(std::move(name), std::nullopt, std::move(profile), false, {});
  co_return session;
}

Async<NoticePage> MemberTrialService::notices(std::int64_t offset) {
  auto notices = notices_;
  co_return co_await notices->notices(offset);
}

Async<std::optional<MemberCredentials>> MemberTrialService::savedLogin() {
  auto vault = vault_;
  co_return co_await vault->savedLogin();
}

Async<std::optional<MemberCredentials>> MemberTrialService::automaticLogin() {
  auto vault = vault_;
  // Named first: g++ 12 miscompiles a co_await inside a condition.
  const bool enabled = co_await vault->automaticLoginEnabled();
  // When disabled, the saved credentials are not read at all.
  if (!enabled) co_return std::nullopt;
  co_return co_await vault->savedLogin();
}

Async<void> MemberTrialService::setAutomaticLoginEnabled(bool enabled) {
  auto vault = vault_;
  co_await vault->setAutomaticLoginEnabled(enabled);
}

Async<void> MemberTrialService::clearSavedLogin() {
  auto vault = vault_;
  co_await vault->clearLogin();
}

}  // namespace tesk
