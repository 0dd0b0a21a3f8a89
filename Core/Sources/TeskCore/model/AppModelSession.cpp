// Session checks, the end of access, logout and clearing the signed-in state.

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberLoginProviding.hpp"
#include "TeskCore/membership/MemberSessionChecking.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

namespace {
// The member counts as active while the application is in front and the last input is recent.
constexpr double activeInputWindow = 15;

// Only access denied, invalid credentials and a revoked device end access; every other error is
// retried.
bool endsAccess(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const MemberFailure& failure) {
    return failure.kind() == MemberFailure::Kind::accessDenied ||
           failure.kind() == MemberFailure::Kind::invalidCredentials ||
           failure.kind() == MemberFailure::Kind::deviceRevoked;
  } catch (...) {
    return false;
  }
}
}  // namespace

// Replaces any running check loop. No loop runs without a checker and a signed-in member.
void AppModel::startSessionChecks() {
  sessionTask_.cancel();
  sessionTask_ = {};
  auto checker = sessionChecker();
  const auto& session = account.value();
  if (!checker || !session || !session->member) return;
  sessionTask_ = startTask(
      runSessionChecks(weak_from_this(), loginID_, session->member->registrationId, checker));
}

// True while the same login and device registration are current and no logout runs.
bool AppModel::sessionStillCurrent(const std::string& generation,
                                   std::int64_t registrationId) const {
  const auto& session = account.value();
  return loginID_ == generation && session && session->member &&
         session->member->registrationId == registrationId && !isLoggingOut.value();
}

// Each cycle pauses, checks and decides. The model is locked only between awaits, so the loop
// never keeps it alive across a pause. userActive tells the checker whether the application is in
// front and input came within activeInputWindow seconds.
Async<void> AppModel::runSessionChecks(std::weak_ptr<AppModel> weak, std::string generation,
                                       std::int64_t registrationId,
                                       std::shared_ptr<MemberSessionChecking> checker) {
  for (;;) {
    SessionPause pause;
    {
      // Awaited outside the condition: g++ 12 mishandles a co_await inside an if condition.
      const bool cancelled = co_await isCancelled();
      auto self = weak.lock();
      if (!self || cancelled) co_return;
      pause = self->sessionPause_;
    }
    try {
      // A pause that throws ends the loop.
      co_await pause();
    } catch (...) {
      co_return;
    }

    bool userActive = false;
    {
      auto self = weak.lock();
      if (!self || !self->sessionStillCurrent(generation, registrationId)) co_return;
      userActive =
          self->isForeground_ && self->clock_.now() - self->lastActivity_ < activeInputWindow;
    }

    bool valid = true;
    std::exception_ptr error;
    try {
      valid = co_await checker->checkSession(userActive);
    } catch (...) {
      error = std::current_exception();
    }
    const bool cancelled = co_await isCancelled();
    bool revokedNow = false;
    {
      auto self = weak.lock();
      if (!self || cancelled) co_return;
      if (error) {
        // Only the answers that withdraw access end it; everything else is retried next cycle.
        if (self->loginID_ != generation || self->isLoggingOut.value()) co_return;
        revokedNow = endsAccess(error);
      } else {
        if (!self->sessionStillCurrent(generation, registrationId)) co_return;
        revokedNow = !valid;
      }
    }

    {
      auto self = weak.lock();
      if (!self) co_return;
      if (revokedNow) self->accessRevoked = true;
      // Once accessRevoked is set, every cycle calls endAccess until it reports that it is done.
      if (!self->accessRevoked.value()) continue;
    }
    const bool ended = co_await endAccess(weak, checker);
    if (ended) co_return;
  }
}

// Marks a manual stop so recovery stands down, then cancels and awaits the connection task. It
// then disconnects and discards the revoked session before resetting. Returns false when the
// disconnect or the discard fails, so the loop tries again; returns true when done or when the
// model is gone.
Async<bool> AppModel::endAccess(std::weak_ptr<AppModel> weak,
                                std::shared_ptr<MemberSessionChecking> checker) {
  std::shared_ptr<OVConnectionCoordinator> coordinator;
  {
    auto self = weak.lock();
    if (!self) co_return true;
    self->lifecycle_.notice("Session authorization ended");
    self->manualStopRequested_ = true;
    self->recoveryTask_.cancel();
    auto connectionTask = self->connectionTask_;
    connectionTask.cancel();
    coordinator = self->connection_;
    // The strong pointer is released before the join, so the model can be destroyed while it
    // waits.
    self.reset();
    co_await connectionTask.join();
  }

  if (coordinator) {
    // A tunnel going down here must read as a stop, not as a lost connection.
    if (auto self = weak.lock()) {
      const auto state = coordinator->state();
      if (state == ConnectionState::connected || state == ConnectionState::cleanupRequired)
        self->connectionState = ConnectionState::stopping;
    }
    try {
      co_await coordinator->disconnect();
      auto self = weak.lock();
      if (!self) co_return true;
      self->connectionState = coordinator->state();
    } catch (...) {
      auto self = weak.lock();
      if (!self) co_return true;
      self->connectionState = coordinator->state();
      self->logoutError = std::string(model_text::accessEndStopFailed);
      co_return false;
    }
  }

  try {
    co_await checker->discardRevokedSession();
  } catch (...) {
    if (auto self = weak.lock()) self->logoutError = std::string(model_text::accessEndStopFailed);
    co_return false;
  }
  auto self = weak.lock();
  if (!self) co_return true;
  // resetSession cancels sessionTask_, which is this loop; the true result makes it exit.
  self->resetSession();
  self->loginError = std::string(model_text::forcedLogout);
  co_return true;
}

// Returns the model to the signed-out state. It cancels the session checks, the login and the
// notice fetch, and bumps noticeID_ so a late fetch is dropped. Account, server selection, notices
// and errors are cleared.
void AppModel::resetSession() {
  recoveryOnForeground_.reset();
  resetTraffic();
  sessionTask_.cancel();
  sessionTask_ = {};
  accessRevoked = false;
  terminationBlocked_ = false;
  logoutError = std::nullopt;
  connectionError = std::nullopt;
  connectionState = ConnectionState::idle;
  cancelLogin();
  noticeID_ = crypto::uuidString();
  noticeTask_.cancel();
  noticeTask_ = {};
  account = std::nullopt;
  interruptedConnection = false;
  expiryReminder = std::nullopt;
  connectedAt = std::nullopt;
  loginStage = MemberLoginStage::idle;
  noticesLoadAttempted_ = false;
  selectedServerID = std::nullopt;
  notices.set({});
  nextNoticeOffset_ = 0;
  hasMore = false;
  isLoadingNotices = false;
  loginError = std::nullopt;
  noticeError = std::nullopt;
  transport = Transport::ov;
}

// Without a login provider the state is reset at once. Otherwise checks and recovery stop, and
// runLogout disconnects before clearing the saved login.
void AppModel::logout() {
  if (isLoggingOut.value()) return;
  auto provider = loginProvider();
  if (!provider) {
    resetSession();
    return;
  }
  manualStopRequested_ = true;
  sessionTask_.cancel();
  recoveryTask_.cancel();
  isLoggingOut = true;
  logoutError = std::nullopt;
  logoutTask_ = startTask(runLogout(weak_from_this(), provider));
}

// If stopping the tunnel or clearing the saved login fails, the member stays signed in: logout
// ends with an error and session checks restart. Only full success resets the session.
Async<void> AppModel::runLogout(std::weak_ptr<AppModel> weak,
                                std::shared_ptr<MemberLoginProviding> service) {
  std::shared_ptr<OVConnectionCoordinator> coordinator;
  {
    auto self = weak.lock();
    if (self && self->connection_) {
      coordinator = self->connection_;
      auto connectionTask = self->connectionTask_;
      connectionTask.cancel();
      self.reset();
      co_await connectionTask.join();
    }
  }
  if (coordinator) {
    if (auto self = weak.lock()) self->connectionState = ConnectionState::stopping;
    std::exception_ptr stopFailure;
    try {
      co_await coordinator->disconnect();
    } catch (...) {
      stopFailure = std::current_exception();
    }
    if (auto self = weak.lock()) {
      self->connectionState = coordinator->state();
      if (stopFailure) {
        self->isLoggingOut = false;
        self->logoutError = std::string(model_text::logoutFailed);
        // Still signed in: keep watching for a revoked device.
        self->startSessionChecks();
        co_return;
      }
    } else if (stopFailure) {
      co_return;
    }
  }

  std::exception_ptr logoutFailure;
  try {
    co_await service->clearSavedLogin();
  } catch (...) {
    logoutFailure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->isLoggingOut = false;
  if (logoutFailure) {
    self->logoutError = std::string(model_text::logoutFailed);
    self->startSessionChecks();
    co_return;
  }
  self->resetSession();
}

}  // namespace tesk
