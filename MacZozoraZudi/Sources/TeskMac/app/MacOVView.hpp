#pragma once
// The window's root view object: owns the object graph, sequences start-up, chooses the screen,
// holds the view state the screens share and answers their buttons.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "TeskCore/membership/StartupPreparation.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVStartupRecovery.hpp"
#include "TeskMac/app/MacMemberScreens.hpp"
#include "TeskMac/app/MacTab.hpp"
#include "TeskMac/app/MacUninstallAlerts.hpp"
#include "TeskMac/app/ModelAdapter.hpp"
#include "TeskMac/app/StartupAdapter.hpp"
#include "TeskMac/app/UrlOpener.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// The screen below the header, by the first matching rule: start-up until the network check is
// ready, recovery until the own-tunnel check is ready, login while signed out, then the tab.
enum class MacScreen { startup, recovery, login, home, notices, account, payment };

MacScreen chooseScreen(StartupPreparation::State startup, OVStartupRecovery::State recovery,
                       bool signedIn, MacTab tab);
const char* name(MacScreen screen);

// What the view is built from. The application builds these from its settings (MacComposition);
// tests pass their own.
struct MacOVViewParts {
  std::shared_ptr<AppModel> model;
  std::shared_ptr<StartupPreparation> startup;
  std::shared_ptr<OVStartupRecovery> recovery;
  // Stops this application's own tunnel and waits until it is down (the quit cleanup's last
  // step).
  std::function<Async<void>()> stopOwned;
  // The uninstall's published state and its start (the menu command).
  Published<bool>* removalBlocks = nullptr;
  Published<std::string>* removalMessage = nullptr;
  std::function<Async<void>()> prepareRemoval;
  // The uninstall's alerts (shown by the window); a silent one when absent.
  std::shared_ptr<MacUninstallAlerts> uninstallAlerts;
  UrlOpener urlOpener;
  // Wall-clock time for the running time; the system's when absent.
  std::function<WallTime()> wallClock;
};

// GUI-thread object, alive as long as the window. Every state change is announced by changed()
// (view state) or by the adapters' own change signals.
class MacOVView final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(tesk::ModelAdapter* model READ model CONSTANT)
  Q_PROPERTY(tesk::MacMemberScreens* member READ member CONSTANT)
  Q_PROPERTY(tesk::StartupAdapter* startup READ startup CONSTANT)
  Q_PROPERTY(tesk::RecoveryAdapter* recovery READ recovery CONSTANT)
  Q_PROPERTY(tesk::RemovalAdapter* removal READ removal CONSTANT)
  Q_PROPERTY(tesk::MacUninstallAlerts* uninstallAlerts READ uninstallAlerts CONSTANT)
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  Q_PROPERTY(bool tabBarVisible READ tabBarVisible NOTIFY changed)
  Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  // View state shared by the screens.
  Q_PROPERTY(QString username MEMBER username_ NOTIFY changed)
  Q_PROPERTY(QString password MEMBER password_ NOTIFY changed)
  Q_PROPERTY(bool reveal MEMBER reveal_ NOTIFY changed)
  Q_PROPERTY(bool automatic MEMBER automatic_ NOTIFY changed)
  Q_PROPERTY(QVariant revokeID READ revokeID NOTIFY changed)
  Q_PROPERTY(bool confirmRevoke MEMBER confirmRevoke_ NOTIFY changed)
  Q_PROPERTY(bool confirmRevokeAll MEMBER confirmRevokeAll_ NOTIFY changed)
  Q_PROPERTY(bool confirmLogout MEMBER confirmLogout_ NOTIFY changed)
  Q_PROPERTY(bool showServers MEMBER showServers_ NOTIFY changed)
  Q_PROPERTY(QVariant selectedNotice READ selectedNotice NOTIFY changed)
  Q_PROPERTY(QString selectionError MEMBER selectionError_ NOTIFY changed)
  // The header pill's connection state (idle, connecting, connected, stopping, cleanupRequired).
  Q_PROPERTY(QString pillState READ pillState NOTIFY changed)

 public:
  MacOVView(Executor executor, MacOVViewParts parts, QObject* parent = nullptr);
  ~MacOVView() override;

  ModelAdapter* model() const { return modelAdapter_; }
  MacMemberScreens* member() const { return member_; }
  StartupAdapter* startup() const { return startupAdapter_; }
  RecoveryAdapter* recovery() const { return recoveryAdapter_; }
  RemovalAdapter* removal() const { return removalAdapter_; }
  MacUninstallAlerts* uninstallAlerts() const { return parts_.uninstallAlerts.get(); }

  MacScreen currentScreen() const;
  QString screen() const { return QString::fromLatin1(name(currentScreen())); }
  bool tabBarVisible() const;
  QString tab() const { return QString::fromLatin1(rawValue(tab_).data()); }
  void setTab(const QString& tab);

  bool signedIn() const;
  QString pillState() const;

  // The window's content is shown: installs the quit cleanup, starts the network check and the
  // own-tunnel check (without waiting for the network).
  Q_INVOKABLE void begin();

  // Start-up screen.
  Q_INVOKABLE void retryNetwork();
  Q_INVOKABLE void stopPreviousAndRetryNetwork();
  // Recovery screen.
  Q_INVOKABLE void stopPrevious();
  Q_INVOKABLE void recheck();
  QVariant revokeID() const {
    return revokeID_ ? QVariant(static_cast<qlonglong>(*revokeID_)) : QVariant();
  }
  QVariant selectedNotice() const;

  // Alerts.
  Q_INVOKABLE void dismissExpiryReminder();
  Q_INVOKABLE void chooseRevoke(qlonglong registrationId);
  Q_INVOKABLE void askRevokeAll();
  Q_INVOKABLE void cancelRevoke();
  Q_INVOKABLE void confirmRevokeSelected();
  Q_INVOKABLE void confirmRevokeAllDevices();
  Q_INVOKABLE void confirmLogoutAction();
  Q_INVOKABLE void closeAlert(const QString& flag);
  // Sheets.
  Q_INVOKABLE void openNotice(int index);
  Q_INVOKABLE void closeNotice();
  Q_INVOKABLE void closeServers();

  // The registration ids "전체 삭제" revokes: revocable devices, in the list's order.
  static std::vector<std::int64_t> revocableIds(const std::vector<RegisteredDevice>& devices);

  // The globe's outline for a frame of this size.
  Q_INVOKABLE QString globePath(qreal width, qreal height) const;

  // The header's support link.
  Q_INVOKABLE void openSupport();
  // The menu's uninstall command.
  Q_INVOKABLE void startRemoval();

  // The application became active (true) or inactive (false).
  void setForeground(bool active);
  bool foreground() const { return foreground_; }
  // A click anywhere in the window (one per click).
  void recordActivity();
  int activityCount() const { return activityCount_; }

  // The quit cleanup installed in MacTerminationBridge.
  Async<void> cleanup();

 Q_SIGNALS:
  void changed();

 private:
  void onStartupState(StartupPreparation::State state);
  void onRecoveryState(OVStartupRecovery::State state);
  void onSignedIn(bool signedIn);
  void onScreenMaybeChanged();
  Async<void> automaticLogin();
  static Async<void> runCleanup(std::shared_ptr<StartupPreparation> startup,
                                std::shared_ptr<AppModel> model,
                                std::function<Async<void>()> stopOwned);

  Executor executor_;
  MacOVViewParts parts_;
  friend class MacMemberScreens;
  ModelAdapter* modelAdapter_;
  MacMemberScreens* member_;
  StartupAdapter* startupAdapter_;
  RecoveryAdapter* recoveryAdapter_;
  RemovalAdapter* removalAdapter_;
  Published<bool> noRemovalBlocks_{false};
  Published<std::string> noRemovalMessage_;
  MacTab tab_ = MacTab::home;
  QString username_;
  QString password_;
  bool reveal_ = false;
  bool automatic_ = false;
  std::optional<std::int64_t> revokeID_;
  bool confirmRevoke_ = false;
  bool confirmRevokeAll_ = false;
  bool confirmLogout_ = false;
  bool showServers_ = false;
  std::optional<Notice> selectedNotice_;
  QString selectionError_;
  bool wasSignedIn_ = false;
  MacScreen shownScreen_ = MacScreen::startup;
  TaskHandle<void> noticeLoad_;
  Subscription accountSubscription_;
  int activityCount_ = 0;
  bool foreground_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription startupSubscription_;
  Subscription recoverySubscription_;
};

}  // namespace tesk
