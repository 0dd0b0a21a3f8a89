/*
 * Builds QML values from the application model on every property read. Each non-trivial getter
 * makes a fresh QVariant, map or list from the model's current values, so nothing is cached here.
 * The constructor subscribes to each mirrored published member, and a change in any of them fires
 * the single changed signal, making QML re-read the properties. Enums become fixed lowercase
 * strings, integer counts become qlonglong, and texts pass through text().
 */
#include "TeskMac/app/ModelAdapter.hpp"

namespace tesk {

ModelAdapter::ModelAdapter(std::shared_ptr<AppModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  auto& m = *model_;
  // Computed properties are re-read only when one of these members changes; a published member
  // left out of this list would change without QML being told.
  watch(m.account, m.isLoggingIn, m.loginError, m.notices, m.isLoadingNotices, m.noticeError,
        m.hasMore, m.transport, m.selectedServerID, m.automaticServerSelection, m.isLoggingOut,
        m.logoutError, m.isRevokingDevice, m.limitDevices, m.loginStorageWarning, m.loginStage,
        m.expiryReminder, m.connectedAt, m.trafficRates, m.interruptedConnection, m.accessRevoked,
        m.connectionAttemptText, m.connectionState, m.connectionError);
}

QVariant ModelAdapter::account() const {
  const auto& account = model_->account.value();
  // With no account, the result is an invalid QVariant rather than an empty map, so QML can test
  // for absence.
  if (!account) return {};
  QVariantMap map;
  map.insert(QStringLiteral("username"), text(account->username));
  map.insert(QStringLiteral("isPreview"), account->isPreview);
  if (account->profile) {
    QVariantMap profile;
    profile.insert(QStringLiteral("username"), text(account->profile->username));
    // Widened to qlonglong so the QVariant holds a 64-bit integer whatever the field's C++ type.
    profile.insert(QStringLiteral("deviceLimit"),
                   static_cast<qlonglong>(account->profile->deviceLimit));
    profile.insert(QStringLiteral("expiresAt"), text(account->profile->expiresAt));
    map.insert(QStringLiteral("profile"), profile);
  } else {
    // The profile key is always present, as an empty variant when there is no profile.
    map.insert(QStringLiteral("profile"), QVariant());
  }
  return map;
}

QVariantList ModelAdapter::notices() const {
  QVariantList list;
  for (const auto& notice : model_->notices.value()) {
    QVariantMap map;
    map.insert(QStringLiteral("id"), text(notice.id));
    map.insert(QStringLiteral("title"), text(notice.title));
    map.insert(QStringLiteral("content"), text(notice.content));
    map.insert(QStringLiteral("publishedAt"), text(notice.publishedAt));
    list.append(map);
  }
  return list;
}

QString ModelAdapter::transport() const {
  return model_->transport.value() == Transport::ov ? QStringLiteral("ov") : QStringLiteral("sstp");
}

QVariantList ModelAdapter::limitDevices() const {
  QVariantList list;
  for (const auto& device : model_->limitDevices.value()) {
    QVariantMap map;
    map.insert(QStringLiteral("registrationId"), static_cast<qlonglong>(device.registrationId));
    map.insert(QStringLiteral("platform"), text(device.platform));
    map.insert(QStringLiteral("platformLabel"), text(device.platformLabel()));
    map.insert(QStringLiteral("lastSeen"), text(device.lastSeen));
    // Tri-state: true, false, or an empty variant when the optional is unset.
    map.insert(QStringLiteral("current"), device.current ? QVariant(*device.current) : QVariant());
    // platformLabel and canRevoke are computed on the device record at each read.
    map.insert(QStringLiteral("canRevoke"), device.canRevoke());
    list.append(map);
  }
  return list;
}

QString ModelAdapter::loginStage() const {
  switch (model_->loginStage.value()) {
    case MemberLoginStage::idle:
      return QStringLiteral("idle");
    case MemberLoginStage::authenticating:
      return QStringLiteral("authenticating");
    case MemberLoginStage::loadingDirectory:
      return QStringLiteral("loadingDirectory");
    case MemberLoginStage::ready:
      return QStringLiteral("ready");
    case MemberLoginStage::failed:
      return QStringLiteral("failed");
    case MemberLoginStage::empty:
      return QStringLiteral("empty");
  }
  // Reached only for a value outside the listed enumerators; it reads as an empty string.
  return {};
}

QVariant ModelAdapter::trafficRates() const {
  const auto& rates = model_->trafficRates.value();
  // Absent rates give an invalid QVariant, as account does.
  if (!rates) return {};
  QVariantMap map;
  map.insert(QStringLiteral("downloadMbps"), rates->downloadMbps);
  map.insert(QStringLiteral("uploadMbps"), rates->uploadMbps);
  return map;
}

const char* ModelAdapter::name(AppModel::ConnectionState state) {
  switch (state) {
    case AppModel::ConnectionState::idle:
      return "idle";
    case AppModel::ConnectionState::connecting:
      return "connecting";
    case AppModel::ConnectionState::connected:
      return "connected";
    case AppModel::ConnectionState::stopping:
      return "stopping";
    case AppModel::ConnectionState::cleanupRequired:
      return "cleanupRequired";
  }
  // A value outside the enumerators reads as "idle".
  return "idle";
}

QString ModelAdapter::connectionState() const {
  // fromLatin1 fits because name returns only ASCII literals.
  return QString::fromLatin1(name(model_->connectionState.value()));
}

QVariantMap ModelAdapter::serverMap(const MemberServer& server) {
  QVariantMap map;
  map.insert(QStringLiteral("id"), text(server.id));
  map.insert(QStringLiteral("name"), text(server.name));
  map.insert(QStringLiteral("country"), text(server.country));
  return map;
}

QVariantList ModelAdapter::servers() const {
  QVariantList list;
  // Rebuilt from model_->servers() on each read, in the model's order.
  for (const auto& server : model_->servers()) list.append(serverMap(server));
  return list;
}

QVariant ModelAdapter::selectedServer() const {
  const auto server = model_->selectedServer();
  if (!server) return {};
  return serverMap(*server);
}

}  // namespace tesk
