/*
 * Bridges published values to Qt: each adapter subscribes in its constructor and re-emits
 * changed() on every update, while its getters read the current value on demand. The subscriptions
 * are kept as members for the adapter's lifetime.
 */
#include "TeskMac/app/StartupAdapter.hpp"

namespace tesk {

StartupAdapter::StartupAdapter(std::shared_ptr<StartupPreparation> startup, QObject* parent)
    : QObject(parent), startup_(std::move(startup)) {
  subscription_ = startup_->state().subscribe([this](auto&) { Q_EMIT changed(); }, false);
}

QString StartupAdapter::state() const {
  switch (startup_->currentState()) {
    case StartupPreparation::State::checking:
      return QStringLiteral("checking");
    case StartupPreparation::State::ready:
      return QStringLiteral("ready");
    case StartupPreparation::State::offline:
      return QStringLiteral("offline");
  }
  // Reached only for a value outside the three enumerators; QML then sees an empty string.
  return {};
}

RecoveryAdapter::RecoveryAdapter(std::shared_ptr<OVStartupRecovery> recovery, QObject* parent)
    : QObject(parent), recovery_(std::move(recovery)) {
  stateSubscription_ = recovery_->state.subscribe([this](auto&) { Q_EMIT changed(); }, false);
  stoppingSubscription_ =
      recovery_->isStopping.subscribe([this](auto&) { Q_EMIT changed(); }, false);
}

QString RecoveryAdapter::state() const {
  // name() supplies the text for the recovery state, so the strings QML sees follow that function.
  return QString::fromLatin1(name(recovery_->state.value()));
}

RemovalAdapter::RemovalAdapter(Published<bool>& blocksConnections, Published<std::string>& message,
                               QObject* parent)
    : QObject(parent), blocks_(&blocksConnections), message_(&message) {
  blocksSubscription_ = blocks_->subscribe([this](auto&) { Q_EMIT changed(); }, false);
  messageSubscription_ = message_->subscribe([this](auto&) { Q_EMIT changed(); }, false);
}

}  // namespace tesk
