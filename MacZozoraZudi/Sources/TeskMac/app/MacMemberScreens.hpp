#pragma once
// What the member's screens (login, home, notices, account, server sheet) show and do, over the
// model and the root view's state.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "TeskCore/membership/MemberExpiry.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskMac/app/MacRow.hpp"
#include "TeskMac/app/MacRowList.hpp"

namespace tesk {

class MacOVView;

// GUI-thread object owned by the view; announces every change with changed(). Screens call its
// actions; the decisions themselves are the functions of MacScreenRules.
class MacMemberScreens final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view")
  // Login.
  Q_PROPERTY(bool loginEnabled READ loginEnabled NOTIFY changed)
  Q_PROPERTY(QString loginProgressText READ loginProgressText NOTIFY changed)
  Q_PROPERTY(bool revokeAllEnabled READ revokeAllEnabled NOTIFY changed)
  Q_PROPERTY(QQmlListProperty<tesk::MacRow> deviceRows READ deviceRows NOTIFY changed)
  // A revocation shows its progress beside the control it was started from and its failure
  // under it, where the member looks, while that control is listed; otherwise at the foot.
  Q_PROPERTY(bool revokingAll READ revokingAll NOTIFY changed)
  Q_PROPERTY(QString revokeAllNote READ revokeAllNote NOTIFY changed)
  Q_PROPERTY(bool footProgress READ footProgress NOTIFY changed)
  Q_PROPERTY(QString footError READ footError NOTIFY changed)
  // Home.
  Q_PROPERTY(QString homeTitle READ homeTitle NOTIFY changed)
  Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY changed)
  Q_PROPERTY(QString runningTime READ runningTime NOTIFY changed)
  Q_PROPERTY(QString serverTitle READ serverTitle NOTIFY changed)
  Q_PROPERTY(QString serverFlag READ serverFlag NOTIFY changed)
  Q_PROPERTY(bool serverSelectorEnabled READ serverSelectorEnabled NOTIFY changed)
  Q_PROPERTY(QString operatorName READ operatorName NOTIFY changed)
  Q_PROPERTY(QString downloadText READ downloadText NOTIFY changed)
  Q_PROPERTY(QString uploadText READ uploadText NOTIFY changed)
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
  Q_PROPERTY(QString daysText READ daysText NOTIFY changed)
  // Notices. Announced only when the list itself changed: a list read anew makes every row anew,
  // and the row with the focus would lose it.
  Q_PROPERTY(QQmlListProperty<tesk::MacRow> noticeRows READ noticeRows NOTIFY noticeRowsChanged)
  // Account.
  Q_PROPERTY(QString username READ username NOTIFY changed)
  Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY changed)
  Q_PROPERTY(QString deviceLimitText READ deviceLimitText NOTIFY changed)
  // Server sheet.
  Q_PROPERTY(bool automaticChecked READ automaticChecked NOTIFY changed)
  Q_PROPERTY(bool rowsEnabled READ rowsEnabled NOTIFY changed)
  Q_PROPERTY(QQmlListProperty<tesk::MacRow> serverRows READ serverRows NOTIFY changed)

 public:
  MacMemberScreens(MacOVView& view, std::shared_ptr<AppModel> model,
                   std::function<WallTime()> wallClock, QObject* parent = nullptr);

  bool loginEnabled() const;
  QString loginProgressText() const;
  bool revokeAllEnabled() const;
  bool revokingAll() const;
  QString revokeAllNote() const;
  bool footProgress() const;
  QString footError() const;
  QQmlListProperty<MacRow> deviceRows() { return devices_.property(this); }
  const QList<MacRow*>& deviceRowList() const { return devices_.rows(); }
  QString homeTitle() const;
  bool powerEnabled() const;
  QString runningTime() const { return runningTime_; }
  QString serverTitle() const;
  QString serverFlag() const;
  bool serverSelectorEnabled() const;
  QString operatorName() const;
  QString downloadText() const;
  QString uploadText() const;
  QString expiryText() const;
  QString daysText() const;
  QQmlListProperty<MacRow> noticeRows() { return notices_.property(this); }
  const QList<MacRow*>& noticeRowList() const { return notices_.rows(); }
  QString username() const;
  bool hasProfile() const;
  QString deviceLimitText() const;
  bool automaticChecked() const;
  bool rowsEnabled() const;
  QQmlListProperty<MacRow> serverRows() { return servers_.property(this); }
  const QList<MacRow*>& serverRowList() const { return servers_.rows(); }

  // Login screen.
  Q_INVOKABLE void login();
  Q_INVOKABLE void cancelLogin();
  Q_INVOKABLE void backToLogin();
  Q_INVOKABLE void openSignup();
  // A revocation was started from `place`: "삭제 가능한 기기 전체 삭제" (revokeAllPlace) or
  // the row of the device with that key. The caller announces the change.
  void revocationStarted(const QString& place);
  static constexpr const char* revokeAllPlace = "all";
  // Home screen.
  Q_INVOKABLE void toggleConnection();
  Q_INVOKABLE void openServers();
  Q_INVOKABLE void showAccount();
  // The running time's one-second tick (a timer of the home screen).
  Q_INVOKABLE void tick();
  // Notices screen.
  Q_INVOKABLE void refreshNotices();
  Q_INVOKABLE void moreNotices();
  // Account screen.
  Q_INVOKABLE void requestLogout();
  // Server sheet.
  Q_INVOKABLE void chooseAutomatic();
  void chooseServer(const std::string& id);

  // Rebuilds the row lists and the running time from the model; called on every change.
  void refresh();

 Q_SIGNALS:
  void changed();
  void noticeRowsChanged();

 private:
  MacOVView& view_;
  std::shared_ptr<AppModel> model_;
  std::function<WallTime()> wallClock_;
  QString runningTime_ = QStringLiteral("00:00:00");
  // Where the last revocation was started, until a login starts or the device list goes.
  QString revocationPlace_;
  // Whether `revocationPlace_` is shown: "all" while devices are listed, a row while listed.
  bool revocationPlaceShown() const;
  MacRowList devices_;
  MacRowList notices_;
  MacRowList servers_;
};

}  // namespace tesk
