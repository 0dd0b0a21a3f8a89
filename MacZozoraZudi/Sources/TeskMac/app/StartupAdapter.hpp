/*
 * Three QML-visible QObjects: StartupAdapter and RecoveryAdapter share ownership of their model
 * objects, while RemovalAdapter only points at two Published values owned elsewhere. Each ties all
 * its read-only properties to a single changed() signal, so QML rereads every property whenever
 * any one of them moves.
 */
#pragma once
// The start-up objects' published state as QML properties.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <memory>

#include "TeskCore/membership/StartupPreparation.hpp"
#include "TeskCore/openvpn/OVStartupRecovery.hpp"
#include "TeskSupport/Published.hpp"

namespace tesk {

// `startup.state` as "checking", "ready" or "offline"; one change signal.
class StartupAdapter final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view")
  Q_PROPERTY(QString state READ state NOTIFY changed)
 public:
  explicit StartupAdapter(std::shared_ptr<StartupPreparation> startup, QObject* parent = nullptr);
  QString state() const;
 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<StartupPreparation> startup_;
  // Keeps the subscription that forwards state updates to changed().
  Subscription subscription_;
};

// `recovery.state` as "checking", "ready", "requiresStop" or "failed", and `isStopping`.
class RecoveryAdapter final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view")
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(bool isStopping READ isStopping NOTIFY changed)
 public:
  explicit RecoveryAdapter(std::shared_ptr<OVStartupRecovery> recovery, QObject* parent = nullptr);
  QString state() const;
  // Read straight from the published value on every access; nothing is cached.
  bool isStopping() const { return recovery_->isStopping.value(); }
 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<OVStartupRecovery> recovery_;
  Subscription stateSubscription_;
  Subscription stoppingSubscription_;
};

// The uninstall's published `blocksConnections` and `message`.
class RemovalAdapter final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view")
  Q_PROPERTY(bool blocksConnections READ blocksConnections NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
 public:
  RemovalAdapter(Published<bool>& blocksConnections, Published<std::string>& message,
                 QObject* parent = nullptr);
  bool blocksConnections() const { return blocks_->value(); }
  // QString::fromStdString reads the bytes as UTF-8.
  QString message() const { return QString::fromStdString(message_->value()); }
 Q_SIGNALS:
  void changed();

 private:
  // Not owned: the referenced Published values must outlive the adapter, since the getters and
  // subscriptions dereference these pointers.
  Published<bool>* blocks_;
  Published<std::string>* message_;
  Subscription blocksSubscription_;
  Subscription messageSubscription_;
};

}  // namespace tesk
