// Login, automatic login and device-limit revocation.

#include <asio/post.hpp>
#include <set>

#include "TeskCore/membership/LoginInput.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberLoginProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

// Wipes the retained password before dropping the credentials kept for device revocation.
void AppModel::clearLimitCredentials() {
  if (limitCredentials_) platform::wipeString(limitCredentials_->password);
  limitCredentials_.reset();
}

// Refused while a login, a session or a logout exists. A new loginID_ marks this attempt as
// current; runLogin and its progress callbacks compare against it, so a cancelled or superseded
// login cannot publish. The notice state is reset with a new noticeID_, so a fetch from the
// previous session is discarded.
void AppModel::login(const std::string& username, const std::string& password, bool remember,
                     bool automatic) {
  if (isLoggingIn.value() || account.value() || isLoggingOut.value()) return;
  std::string normalized;
  try {
    // Normalisation may throw, and its message then becomes the login error.
    normalized = LoginInput::username(username);
  } catch (...) {
    loginError = model_text::messageOr(std::current_exception(), model_text::loginFallback);
    return;
  }
  if (password.empty()) {
    loginError = std::string(model_text::emptyPassword);
    return;
  }

  limitDevices.set({});
  clearLimitCredentials();
  loginID_ = crypto::uuidString();
  isLoggingIn = true;
  loginError = std::nullopt;
  loginStorageWarning = std::nullopt;
  loginStage = MemberLoginStage::authenticating;
  expiryReminder = std::nullopt;

  noticeID_ = crypto::uuidString();
  noticeTask_.cancel();
  noticeTask_ = {};
  notices.set({});
  noticesLoadAttempted_ = false;
  isLoadingNotices = false;
  noticeError = std::nullopt;
  hasMore = false;
  nextNoticeOffset_ = 0;

  loginTask_ = startTask(runLogin(weak_from_this(), service_, std::move(normalized), password,
                                  remember, automatic, loginID_));
}

// Holds only a weak pointer, so a model that is gone ends the login quietly. A provider that
// supports member login gets progress reporting and the automatic login preference; otherwise the
// plain service login is used.
Async<void> AppModel::runLogin(std::weak_ptr<AppModel> weak, std::shared_ptr<AppService> service,
                               std::string username, std::string password, bool remember,
                               bool automatic, std::string generation) {
  std::optional<AccountSession> session;
  std::exception_ptr failure;
  try {
    if (auto provider = std::dynamic_pointer_cast<MemberLoginProviding>(service)) {
      // Stages come from the service's own context: each is handed to the main thread and
      // applied only while this login is still the current one and has no outcome yet.
      Executor executor;
      // The executor is captured once. If the model is already gone, the callback drops every
      // stage.
      if (auto self = weak.lock()) executor = self->executor_;
      MemberLoginProgress progress = [weak, executor, generation](MemberLoginStage stage) {
        if (!executor) return;
        asio::post(executor, [weak, generation, stage] {
          auto self = weak.lock();
          if (!self || self->loginID_ != generation || !self->isLoggingIn.value()) return;
          self->loginStage = stage;
        });
      };
      AccountSession result = co_await provider->login(username, password, remember, progress);
      session.emplace(std::move(result));
      // Failing to store the automatic login choice does not fail the login; it only shows a
      // storage warning.
      try {
        co_await provider->setAutomaticLoginEnabled(automatic);
      } catch (...) {
        if (auto self = weak.lock())
          self->loginStorageWarning = std::string(model_text::storageWriteWarning);
      }
    } else {
      AccountSession result = co_await service->login(username, password);
      session.emplace(std::move(result));
    }
    // The result is discarded, so only a throw from it matters, and such a throw turns the login
    // into a failure.
    if (session->member) (void)session->member->validated();
  } catch (...) {
    failure = std::current_exception();
  }

  // The result of a cancelled or superseded login is dropped, and the password copy is wiped on
  // every path.
  const bool cancelled = co_await isCancelled();
  auto self = weak.lock();
  if (!self || cancelled || self->loginID_ != generation) {
    platform::wipeString(password);
    co_return;
  }
  if (failure) {
    self->publishLoginFailure(failure, username, password);
  } else {
    self->publishLoginSuccess(std::move(*session));
  }
  platform::wipeString(password);
}

// Proposes the member's saved server, then the first listed server, then none. The login stage is
// empty when the member's server list is empty, and ready otherwise, including when there is no
// member.
void AppModel::publishLoginSuccess(AccountSession session) {
  automaticServerSelection = true;
  std::optional<std::string> proposed;
  if (session.member) {
    if (session.member->selectedServerId) {
      proposed = session.member->selectedServerId;
    } else if (!session.member->servers.empty()) {
      proposed = session.member->servers.front().id;
    }
  }
  selectedServerID = proposed;
  terminationBlocked_ = false;
  accessRevoked = false;
  const bool empty = session.member && session.member->servers.empty();
  account = std::move(session);
  isLoggingIn = false;
  loginTask_ = {};
  loginStage = empty ? MemberLoginStage::empty : MemberLoginStage::ready;
  expiryReminder = membership().reminder();
  loadNoticesIfNeeded();
  startSessionChecks();
}

// A device-limit failure keeps the device list and the credentials, so revokeSelectedDevices can
// use them. A cleanupFailed failure sets terminationBlocked_. The stage is empty for
// noAvailableServers and failed for every other error.
void AppModel::publishLoginFailure(std::exception_ptr error, const std::string& username,
                                   const std::string& password) {
  bool noServers = false;
  try {
    std::rethrow_exception(error);
  } catch (const MemberFailure& failure) {
    if (failure.kind() == MemberFailure::Kind::deviceLimit) {
      limitDevices = failure.devices();
      clearLimitCredentials();
      limitCredentials_ = MemberCredentials{username, password};
    }
    noServers = failure.kind() == MemberFailure::Kind::noAvailableServers;
  } catch (const OVFailure& failure) {
    if (failure.kind() == OVFailure::Kind::cleanupFailed) terminationBlocked_ = true;
  } catch (...) {
  }
  loginError = model_text::messageOr(error, model_text::loginFallback);
  isLoggingIn = false;
  loginTask_ = {};
  loginStage = noServers ? MemberLoginStage::empty : MemberLoginStage::failed;
}

// Tried once per model: the flag is set before the first await, so a second call returns at once.
// A storage read failure shows a warning. Stored credentials start a login only if no session or
// login appeared in the meantime.
Async<void> AppModel::tryAutomaticLogin() {
  if (automaticLoginAttempted_ || account.value() || isLoggingIn.value()) co_return;
  auto provider = loginProvider();
  if (!provider) co_return;
  automaticLoginAttempted_ = true;
  std::weak_ptr<AppModel> weak = weak_from_this();

  std::optional<MemberCredentials> stored;
  try {
    stored = co_await provider->automaticLogin();
  } catch (...) {
    if (auto self = weak.lock())
      self->loginStorageWarning = std::string(model_text::storageReadWarning);
    co_return;
  }
  if (!stored) co_return;
  const bool cancelled = co_await isCancelled();
  auto self = weak.lock();
  if (self && !cancelled && !self->account.value() && !self->isLoggingIn.value())
    self->login(stored->username, stored->password, true, true);
  // The local copy of the stored password is wiped whether or not a login started.
  platform::wipeString(stored->password);
}

// A no-op during revocation. A new loginID_ makes any running runLogin discard its result.
void AppModel::cancelLogin() {
  if (isRevokingDevice.value()) return;
  limitDevices.set({});
  clearLimitCredentials();
  loginID_ = crypto::uuidString();
  loginTask_.cancel();
  loginTask_ = {};
  isLoggingIn = false;
  loginStage = MemberLoginStage::idle;
}

Async<std::optional<MemberCredentials>> AppModel::savedLogin() {
  auto provider = loginProvider();
  if (!provider) co_return std::nullopt;
  co_return co_await provider->savedLogin();
}

void AppModel::revokeSelectedDevice(std::int64_t registrationId, bool confirmed) {
  revokeSelectedDevices({registrationId}, confirmed);
}

// Requires confirmation, no session and no login in progress. The ids must be non-empty, free of
// duplicates, and each must match a revocable device in limitDevices. For example, {4, 4} or an
// unknown id returns silently.
void AppModel::revokeSelectedDevices(const std::vector<std::int64_t>& registrationIds,
                                     bool confirmed) {
  if (!confirmed) return;
  if (isLoggingIn.value() || account.value()) return;
  const std::set<std::int64_t> chosen(registrationIds.begin(), registrationIds.end());
  if (chosen.empty() || chosen.size() != registrationIds.size()) return;
  for (std::int64_t id : chosen) {
    bool revocable = false;
    for (const auto& device : limitDevices.value())
      revocable = revocable || (device.registrationId == id && device.canRevoke());
    if (!revocable) return;
  }
  auto provider = loginProvider();
  if (!limitCredentials_ || !provider) return;

  std::vector<RegisteredDevice> devices;
  for (const auto& device : limitDevices.value()) {
    if (chosen.count(device.registrationId)) devices.push_back(device);
  }
  // isLoggingIn blocks a new login, and cancelLogin is refused while isRevokingDevice is set.
  isLoggingIn = true;
  isRevokingDevice = true;
  loginError = std::nullopt;
  loginTask_ =
      startTask(runRevocation(weak_from_this(), provider, std::move(devices), *limitCredentials_));
}

// Revokes the devices one at a time and stops at the first failure. Revoked ids leave limitDevices
// either way. The credentials are cleared after a failure or once no device remains, so they
// survive only for a further revocation.
Async<void> AppModel::runRevocation(std::weak_ptr<AppModel> weak,
                                    std::shared_ptr<MemberLoginProviding> service,
                                    std::vector<RegisteredDevice> devices,
                                    MemberCredentials credentials) {
  std::set<std::int64_t> revoked;
  bool failed = false;
  for (const auto& device : devices) {
    try {
      co_await service->revokeDevice(device, credentials);
      revoked.insert(device.registrationId);
    } catch (...) {
      failed = true;
      break;
    }
  }
  platform::wipeString(credentials.password);
  auto self = weak.lock();
  if (!self) co_return;
  std::vector<RegisteredDevice> remaining;
  for (const auto& device : self->limitDevices.value()) {
    if (!revoked.count(device.registrationId)) remaining.push_back(device);
  }
  const bool nowEmpty = remaining.empty();
  self->limitDevices = std::move(remaining);
  if (failed) {
    self->clearLimitCredentials();
    self->loginError = "삭제 완료 " + std::to_string(revoked.size()) +
                       "대 · 삭제 실패 1대. 다시 로그인하여 최신 기기 목록을 확인해주세요.";
  } else if (nowEmpty) {
    self->clearLimitCredentials();
  }
  self->isLoggingIn = false;
  self->isRevokingDevice = false;
  self->loginTask_ = {};
}

void AppModel::dismissExpiryReminder() {
  expiryReminder = std::nullopt;
}

}  // namespace tesk
