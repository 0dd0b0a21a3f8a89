/*
 * Declares the bridge between AppModel and QML. Each Q_PROPERTY getter reads the model when QML
 * asks, and all properties share the one changed signal that the constructor's subscriptions fire.
 * The properties under "Computed" call AppModel functions that derive their value, so they hold no
 * state here either. The static text and name helpers fix how absent texts and enum values appear,
 * and watch ties each subscription's lifetime to this object.
 */
#pragma once
// The application model's published state as QML properties named as its members.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

#include "TeskCore/model/AppModel.hpp"

namespace tesk {

// Read-only mirror of AppModel for the screens; one change signal for every member. Optional
// texts read as "" when absent; records read as maps (null when absent) and lists of maps, with
// the records' own field names. Commands go through MacOVView, never through this object.
class ModelAdapter final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view")
  Q_PROPERTY(QVariant account READ account NOTIFY changed)
  Q_PROPERTY(bool isLoggingIn READ isLoggingIn NOTIFY changed)
  Q_PROPERTY(QString loginError READ loginError NOTIFY changed)
  Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)
  Q_PROPERTY(bool isLoadingNotices READ isLoadingNotices NOTIFY changed)
  Q_PROPERTY(QString noticeError READ noticeError NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(QString transport READ transport NOTIFY changed)
  Q_PROPERTY(QString selectedServerID READ selectedServerID NOTIFY changed)
  Q_PROPERTY(bool automaticServerSelection READ automaticServerSelection NOTIFY changed)
  Q_PROPERTY(bool isLoggingOut READ isLoggingOut NOTIFY changed)
  Q_PROPERTY(QString logoutError READ logoutError NOTIFY changed)
  Q_PROPERTY(bool isRevokingDevice READ isRevokingDevice NOTIFY changed)
  Q_PROPERTY(QVariantList limitDevices READ limitDevices NOTIFY changed)
  Q_PROPERTY(QString loginStorageWarning READ loginStorageWarning NOTIFY changed)
  Q_PROPERTY(QString loginStage READ loginStage NOTIFY changed)
  Q_PROPERTY(QString expiryReminder READ expiryReminder NOTIFY changed)
  Q_PROPERTY(bool hasConnectedAt READ hasConnectedAt NOTIFY changed)
  Q_PROPERTY(QVariant trafficRates READ trafficRates NOTIFY changed)
  Q_PROPERTY(bool interruptedConnection READ interruptedConnection NOTIFY changed)
  Q_PROPERTY(bool accessRevoked READ accessRevoked NOTIFY changed)
  Q_PROPERTY(QString connectionAttemptText READ connectionAttemptText NOTIFY changed)
  Q_PROPERTY(QString connectionState READ connectionState NOTIFY changed)
  Q_PROPERTY(QString connectionError READ connectionError NOTIFY changed)
  // Computed.
  Q_PROPERTY(QVariantList servers READ servers NOTIFY changed)
  Q_PROPERTY(QVariant selectedServer READ selectedServer NOTIFY changed)
  Q_PROPERTY(bool centralSelectionAvailable READ centralSelectionAvailable NOTIFY changed)
  Q_PROPERTY(bool connectionEnabled READ connectionEnabled NOTIFY changed)
  Q_PROPERTY(bool supportsOVConnection READ supportsOVConnection NOTIFY changed)
  Q_PROPERTY(bool isMemberTrial READ isMemberTrial NOTIFY changed)
  Q_PROPERTY(QString loginStageText READ loginStageText NOTIFY changed)
  Q_PROPERTY(QString connectionStatusText READ connectionStatusText NOTIFY changed)
  Q_PROPERTY(QString connectionButtonTitle READ connectionButtonTitle NOTIFY changed)
  Q_PROPERTY(QString membershipSummary READ membershipSummary NOTIFY changed)

 public:
  explicit ModelAdapter(std::shared_ptr<AppModel> model, QObject* parent = nullptr);

  QVariant account() const;
  // These one-line getters read the published member's current value() on every call.
  bool isLoggingIn() const { return model_->isLoggingIn.value(); }
  QString loginError() const { return text(model_->loginError.value()); }
  QVariantList notices() const;
  bool isLoadingNotices() const { return model_->isLoadingNotices.value(); }
  QString noticeError() const { return text(model_->noticeError.value()); }
  bool hasMore() const { return model_->hasMore.value(); }
  QString transport() const;
  QString selectedServerID() const { return text(model_->selectedServerID.value()); }
  bool automaticServerSelection() const { return model_->automaticServerSelection.value(); }
  bool isLoggingOut() const { return model_->isLoggingOut.value(); }
  QString logoutError() const { return text(model_->logoutError.value()); }
  bool isRevokingDevice() const { return model_->isRevokingDevice.value(); }
  QVariantList limitDevices() const;
  QString loginStorageWarning() const { return text(model_->loginStorageWarning.value()); }
  QString loginStage() const;
  QString expiryReminder() const { return text(model_->expiryReminder.value()); }
  // Exposes only whether connectedAt is set, not the time itself.
  bool hasConnectedAt() const { return model_->connectedAt.value().has_value(); }
  QVariant trafficRates() const;
  bool interruptedConnection() const { return model_->interruptedConnection.value(); }
  bool accessRevoked() const { return model_->accessRevoked.value(); }
  QString connectionAttemptText() const { return text(model_->connectionAttemptText.value()); }
  QString connectionState() const;
  QString connectionError() const { return text(model_->connectionError.value()); }
  QVariantList servers() const;
  QVariant selectedServer() const;
  // Each computed getter calls AppModel anew and is refreshed only when a watched member's change
  // fires changed.
  bool centralSelectionAvailable() const { return model_->centralSelectionAvailable(); }
  bool connectionEnabled() const { return model_->connectionEnabled(); }
  bool supportsOVConnection() const { return model_->supportsOVConnection(); }
  bool isMemberTrial() const { return model_->isMemberTrial(); }
  QString loginStageText() const { return text(model_->loginStageText()); }
  QString connectionStatusText() const { return text(model_->connectionStatusText()); }
  QString connectionButtonTitle() const { return text(model_->connectionButtonTitle()); }
  QString membershipSummary() const { return text(model_->membershipSummary()); }

  static QString text(const std::string& value) { return QString::fromStdString(value); }
  // An absent value and a present empty one both end up as an empty QString, so QML cannot tell
  // them apart.
  static QString text(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
  }
  // Shared by servers and selectedServer, so both give maps with the same keys: id, name and
  // country.
  static QVariantMap serverMap(const MemberServer& server);
  // Static and public, so it can be used without an instance.
  static const char* name(AppModel::ConnectionState state);

 Q_SIGNALS:
  // Every property notifies through this one signal, so any watched change makes all bindings on
  // this object re-evaluate.
  void changed();

 private:
  // A fold expression makes one subscription per argument and keeps it in subscriptions_. The
  // callback ignores the new value and only emits changed; the false argument is passed to
  // subscribe as given.
  template <class... P>
  void watch(P&... published) {
    (subscriptions_.push_back(
         published.subscribe([this](const auto&) { Q_EMIT changed(); }, false)),
     ...);
  }

  // Declared before subscriptions_, so the subscriptions are destroyed first while the model they
  // subscribe to is still alive.
  std::shared_ptr<AppModel> model_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace tesk
