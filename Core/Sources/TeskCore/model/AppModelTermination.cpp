// The orderly stop before the application quits, and what a refused quit resumes.

#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/OneShot.hpp"

namespace tesk {

Async<void> AppModel::stopForTermination() {
  // Holds the model for the whole stop: the caller awaits it on the main thread.
  auto self = shared_from_this();
  std::exception_ptr refusal;
  try {
    co_await stopTasksAndTunnelForTermination();
  } catch (...) {
    refusal = std::current_exception();
  }
  if (!refusal) co_return;
  // The application keeps running with this member signed in.
  resumeAfterRefusedTermination();
  std::rethrow_exception(refusal);
}

void AppModel::resumeAfterRefusedTermination() {
  // A failing logout restarts the checks itself; a running one would end them at once.
  if (isLoggingOut.value()) return;
  if (sessionTask_.valid() && !sessionTask_.done()) return;
  startSessionChecks();
}

Async<void> AppModel::awaitLogoutBeforeQuit() {
  auto logout = logoutTask_;
  if (logout.done()) co_return;
  // Whichever ends first, the logout or the bound, settles the wait; the other is left to end
  // on its own.
  OneShot<bool> settled;
  Clock& clock = clock_;
  auto bound = spawn(executor_, [&clock, settled]() -> Async<void> {
    co_await clock.sleep(logoutWaitBeforeQuit);
    settled.resume(false);
  });
  (void)spawn(executor_, [logout, settled]() -> Async<void> {
    co_await logout.join();
    settled.resume(true);
  });
  const bool finished = co_await settled.wait();
  bound.cancel();
  if (!finished) lifecycle_.notice("Quitting without waiting any longer for the logout");
}

Async<void> AppModel::stopTasksAndTunnelForTermination() {
  manualStopRequested_ = true;
  // The member asked to be signed out: the process must not end before the saved login is gone.
  // The logout also stops the tunnel; a second stop beside it would be refused.
  co_await awaitLogoutBeforeQuit();

  // Each handle is copied before it is cancelled and awaited: the task clears its field itself.
  auto session = sessionTask_;
  session.cancel();
  co_await session.join();
  auto recovery = recoveryTask_;
  recovery.cancel();
  co_await recovery.join();
  auto sequence = connectionTask_;
  sequence.cancel();
  co_await sequence.join();

  if (connection_) {
    // A connected tunnel going down here is a stop the application asked for, not a loss.
    const auto state = connection_->state();
    if (state == ConnectionState::connected || state == ConnectionState::cleanupRequired)
      connectionState = ConnectionState::stopping;
    try {
      co_await connection_->disconnect();
    } catch (...) {
      connectionState = connection_->state();
      throw;
    }
    connectionState = connection_->state();
  }

  const bool revoking = isRevokingDevice.value();
  if (!revoking) loginTask_.cancel();
  auto login = loginTask_;
  co_await login.join();

  if (terminationBlocked_) {
    // The login cancelled above publishes nothing any more: without this its screen would wait
    // for it for ever once the quit is refused.
    if (!revoking && login.valid() && loginTask_ == login && isLoggingIn.value()) {
      loginTask_ = {};
      isLoggingIn = false;
      loginStage = MemberLoginStage::idle;
    }
    throw OVFailure(OVFailure::Kind::cleanupFailed);
  }
  cancelLogin();
  noticeID_ = crypto::uuidString();
  noticeTask_.cancel();
  noticeTask_ = {};
  // The cancelled load publishes nothing any more; a quit refused by a later cleanup step leaves
  // the notices screen usable instead of loading for ever.
  isLoadingNotices = false;
}

}  // namespace tesk
