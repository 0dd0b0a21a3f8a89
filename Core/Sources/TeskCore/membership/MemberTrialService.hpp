// A simpler member service that checks the account alone, without device registration.
#pragma once

#include <memory>

#include "TeskCore/membership/LoginVault.hpp"
#include "TeskCore/membership/MemberLoginProviding.hpp"

namespace tesk {

class MemberTransport;

// Signs in with "account-profile" only: no device registration, no server directory, no
// OpenVPN, and no session kept in memory. Always speaks as the iOS platform, so a vault whose
// device id is not an iOS one fails every login with MemberFailure(invalidInput) before any
// request. Plays AppService and MemberLoginProviding with that role's defaults for the progress
// login and for revocation (refused). Nothing in the product builds it. Await its operations from
// one serial executor.
class MemberTrialService final : public MemberLoginProviding {
 public:
  // `notices` answers notices().
  MemberTrialService(std::shared_ptr<MemberTransport> transport, std::shared_ptr<LoginVault> vault,
                     std::shared_ptr<AppService> notices);

  using MemberLoginProviding::login;
  Async<AccountSession> login(std::string username, std::string password) override;
  // The profile request carries the name through the user-name rule; with `remember` the name
  // and password are saved exactly as passed in, without it the saved login is cleared.
  Async<AccountSession> login(std::string username, std::string password, bool remember) override;
  Async<NoticePage> notices(std::int64_t offset) override;
  Async<std::optional<MemberCredentials>> savedLogin() override;
  Async<std::optional<MemberCredentials>> automaticLogin() override;
  Async<void> setAutomaticLoginEnabled(bool enabled) override;
  // Clears the vault's saved login; sends nothing.
  Async<void> clearSavedLogin() override;

 private:
  std::shared_ptr<MemberTransport> transport_;
  std::shared_ptr<LoginVault> vault_;
  std::shared_ptr<AppService> notices_;
};

}  // namespace tesk
