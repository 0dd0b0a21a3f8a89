// The orderly stop before the application quits.

#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

Async<void> AppModel::stopForTermination() {
  // Holds the model for the whole stop: the caller awaits it on the main thread.
  auto self = shared_from_this();
  manualStopRequested_ = true;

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

  if (!isRevokingDevice.value()) loginTask_.cancel();
  auto login = loginTask_;
  co_await login.join();

  if (terminationBlocked_) throw OVFailure(OVFailure::Kind::cleanupFailed);
  cancelLogin();
  noticeID_ = crypto::uuidString();
  noticeTask_.cancel();
  noticeTask_ = {};
  // The cancelled load publishes nothing any more; a quit refused by a later cleanup step leaves
  // the notices screen usable instead of loading for ever.
  isLoadingNotices = false;
}

}  // namespace tesk
