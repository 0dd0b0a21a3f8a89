/*
 * Runs the window's root view: chooseScreen picks the screen from the start-up state, the recovery
 * state, sign-in and the tab, and the constructor wires the adapters and the model, start-up and
 * recovery subscriptions so that each change ends in changed(). Every changed() re-evaluates the
 * shown screen, which starts or cancels a notices load, and then rebuilds the member screens'
 * lists. begin() installs the quit cleanup and starts the network and own-tunnel checks; automatic
 * login runs once both checks report ready, whichever finishes last. The alert and sheet actions
 * set view flags and announce them with changed() for QML.
 */
#include "TeskMac/app/MacOVView.hpp"

#include "TeskMac/app/MacScreenRules.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

MacScreen chooseScreen(StartupPreparation::State startup, OVStartupRecovery::State recovery,
                       bool signedIn, MacTab tab) {
  // The order matters: the checks come before sign-in, so a signed-in member still sees the
  // start-up screen while the network check is not ready.
  if (startup != StartupPreparation::State::ready) return MacScreen::startup;
  if (recovery != OVStartupRecovery::State::ready) return MacScreen::recovery;
  if (!signedIn) return MacScreen::login;
  switch (tab) {
    case MacTab::home:
      return MacScreen::home;
    case MacTab::alerts:
      return MacScreen::notices;
    case MacTab::account:
      return MacScreen::account;
    case MacTab::payment:
      return MacScreen::payment;
  }
  // Reached only for a tab value outside the listed cases, which falls back to home.
  return MacScreen::home;
}

const char* name(MacScreen screen) {
  switch (screen) {
    case MacScreen::startup:
      return "startup";
    case MacScreen::recovery:
      return "recovery";
    case MacScreen::login:
      return "login";
    case MacScreen::home:
      return "home";
    case MacScreen::notices:
      return "notices";
    case MacScreen::account:
      return "account";
    case MacScreen::payment:
      return "payment";
  }
  return "home";
}

MacOVView::MacOVView(Executor executor, MacOVViewParts parts, QObject* parent)
    : QObject(parent), executor_(std::move(executor)), parts_(std::move(parts)) {
  // A silent alerts object stands in when none is given, so uninstallAlerts() never hands QML a
  // null pointer.
  if (!parts_.uninstallAlerts) parts_.uninstallAlerts = std::make_shared<MacUninstallAlerts>([] {});
  modelAdapter_ = new ModelAdapter(parts_.model, this);
  member_ = new MacMemberScreens(*this, parts_.model, parts_.wallClock, this);
  startupAdapter_ = new StartupAdapter(parts_.startup, this);
  recoveryAdapter_ = new RecoveryAdapter(parts_.recovery, this);
  // Without uninstall state the adapter reads the view's own defaults (false and an empty
  // message), which live as long as the view.
  removalAdapter_ =
      new RemovalAdapter(parts_.removalBlocks ? *parts_.removalBlocks : noRemovalBlocks_,
                         parts_.removalMessage ? *parts_.removalMessage : noRemovalMessage_, this);
  connect(modelAdapter_, &ModelAdapter::changed, this, &MacOVView::changed);
  connect(startupAdapter_, &StartupAdapter::changed, this, &MacOVView::changed);
  connect(removalAdapter_, &RemovalAdapter::changed, this, &MacOVView::changed);
  // Connected before the member screens' refresh, and Qt calls slots in connection order, so the
  // screen change and its notices load are handled first within the same emission.
  connect(this, &MacOVView::changed, this, &MacOVView::onScreenMaybeChanged);
  // The member screens read the same state: their lists follow every change.
  connect(this, &MacOVView::changed, member_, [member = member_] {
    member->refresh();
    Q_EMIT member->changed();
  });
  accountSubscription_ = parts_.model->account.subscribe(
      [this](const std::optional<AccountSession>& account) { onSignedIn(account.has_value()); },
      false);
  connect(recoveryAdapter_, &RecoveryAdapter::changed, this, &MacOVView::changed);
  startupSubscription_ = parts_.startup->state().subscribe(
      [this](StartupPreparation::State state) { onStartupState(state); }, false);
  recoverySubscription_ = parts_.recovery->state.subscribe(
      [this](OVStartupRecovery::State state) { onRecoveryState(state); }, false);
}

// alive_ is shared with the spawned coroutines; clearing it lets a coroutine that resumes after
// this view is gone see that and return without touching it.
MacOVView::~MacOVView() {
  *alive_ = false;
  noticeLoad_.cancel();
}

void MacOVView::onSignedIn(bool signedIn) {
  // Repeated reports of the same state are dropped; on a real change the password is cleared, and
  // signing out resets the tab so the next sign-in opens on home.
  if (signedIn == wasSignedIn_) return;
  wasSignedIn_ = signedIn;
  password_.clear();
  if (!signedIn) tab_ = MacTab::home;
  Q_EMIT changed();
}

void MacOVView::onScreenMaybeChanged() {
  const auto screen = currentScreen();
  if (screen == shownScreen_) return;
  shownScreen_ = screen;
  // Any screen change ends the previous load, and only entering the notices starts one: home to
  // notices starts a load, notices to account cancels it.
  noticeLoad_.cancel();
  noticeLoad_ = {};
  if (screen != MacScreen::notices) return;
  // One load per showing of the notices, ended when they are no longer shown.
  auto model = parts_.model;
  noticeLoad_ = spawn(executor_, [model]() -> Async<void> {
    // A load cancelled before it first runs never reaches the model.
    co_await checkCancellation();
    model->loadNoticesIfNeeded();
  });
}

QVariant MacOVView::selectedNotice() const {
  if (!selectedNotice_) return {};
  QVariantMap map;
  map.insert(QStringLiteral("id"), QString::fromStdString(selectedNotice_->id));
  map.insert(QStringLiteral("title"), QString::fromStdString(selectedNotice_->title));
  map.insert(QStringLiteral("content"), QString::fromStdString(selectedNotice_->content));
  return map;
}

void MacOVView::dismissExpiryReminder() {
  if (parts_.model->expiryReminder.value()) parts_.model->dismissExpiryReminder();
}

void MacOVView::chooseRevoke(qlonglong registrationId) {
  revokeID_ = registrationId;
  confirmRevoke_ = true;
  Q_EMIT changed();
}

void MacOVView::askRevokeAll() {
  confirmRevokeAll_ = true;
  Q_EMIT changed();
}

void MacOVView::cancelRevoke() {
  revokeID_.reset();
  confirmRevoke_ = false;
  Q_EMIT changed();
}

void MacOVView::confirmRevokeSelected() {
  if (revokeID_) {
    parts_.model->revokeSelectedDevice(*revokeID_, true);
    // The place is the registration id as text, for example 42 becomes "42", the key of that
    // device's row.
    member_->revocationStarted(QString::number(*revokeID_));
  }
  // Without a chosen id the confirmation only closes the alert.
  revokeID_.reset();
  confirmRevoke_ = false;
  Q_EMIT changed();
}

std::vector<std::int64_t> MacOVView::revocableIds(const std::vector<RegisteredDevice>& devices) {
  std::vector<std::int64_t> ids;
  for (const auto& device : devices) {
    // For devices 1 (revocable), 2 (not revocable) and 3 (revocable) this yields {1, 3}.
    if (device.canRevoke()) ids.push_back(device.registrationId);
  }
  return ids;
}

void MacOVView::confirmRevokeAllDevices() {
  confirmRevokeAll_ = false;
  parts_.model->revokeSelectedDevices(revocableIds(parts_.model->limitDevices.value()), true);
  member_->revocationStarted(QString::fromLatin1(MacMemberScreens::revokeAllPlace));
  Q_EMIT changed();
}

void MacOVView::confirmLogoutAction() {
  confirmLogout_ = false;
  parts_.model->logout();
  Q_EMIT changed();
}

void MacOVView::closeAlert(const QString& flag) {
  // An unknown flag changes nothing and announces nothing.
  if (flag == QLatin1String("confirmRevoke")) {
    confirmRevoke_ = false;
  } else if (flag == QLatin1String("confirmRevokeAll")) {
    confirmRevokeAll_ = false;
  } else if (flag == QLatin1String("confirmLogout")) {
    confirmLogout_ = false;
  } else {
    return;
  }
  Q_EMIT changed();
}

void MacOVView::openNotice(int index) {
  const auto& notices = parts_.model->notices.value();
  // For example, index 3 with three notices is ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= notices.size()) return;
  // The notice is copied, so the open sheet keeps its content even if the list is loaded again.
  selectedNotice_ = notices[static_cast<std::size_t>(index)];
  Q_EMIT changed();
}

void MacOVView::closeNotice() {
  if (!selectedNotice_) return;
  selectedNotice_.reset();
  Q_EMIT changed();
}

void MacOVView::closeServers() {
  if (!showServers_) return;
  showServers_ = false;
  Q_EMIT changed();
}

MacScreen MacOVView::currentScreen() const {
  return chooseScreen(parts_.startup->currentState(), parts_.recovery->state.value(), signedIn(),
                      tab_);
}

bool MacOVView::signedIn() const {
  return parts_.model->account.value().has_value();
}

QString MacOVView::pillState() const {
  return QString::fromLatin1(ModelAdapter::name(parts_.model->connectionState.value()));
}

void MacOVView::setForeground(bool active) {
  foreground_ = active;
  parts_.model->setForeground(active);
}

void MacOVView::recordActivity() {
  ++activityCount_;
  parts_.model->recordUserActivity();
}

QString MacOVView::globePath(qreal width, qreal height) const {
  return screens::globePath(QRectF(0, 0, width, height));
}

void MacOVView::openSupport() {
  parts_.urlOpener.open(UrlOpener::Page::support);
}

bool MacOVView::tabBarVisible() const {
  const auto screen = currentScreen();
  return screen != MacScreen::startup && screen != MacScreen::recovery &&
         screen != MacScreen::login;
}

void MacOVView::setTab(const QString& tab) {
  const auto parsed = macTabFromRaw(tab.toStdString());
  // Unknown tab names and the tab already shown are ignored without an announcement.
  if (!parsed || *parsed == tab_) return;
  tab_ = *parsed;
  Q_EMIT changed();
}

void MacOVView::begin() {
  // The cleanup keeps what it stops alive by itself, so it stays sound whatever happens to the
  // view.
  MacTerminationBridge::cleanup = [startup = parts_.startup, model = parts_.model,
                                   stopOwned = parts_.stopOwned]() -> Async<void> {
    co_await runCleanup(startup, model, stopOwned);
  };
  MacTerminationBridge::cleanupRefused = [model = parts_.model] {
    model->resumeAfterRefusedTermination();
  };
  parts_.startup->start();
  auto recovery = parts_.recovery;
  // The own-tunnel check is started beside the network check, not after it.
  spawn(executor_, [recovery]() -> Async<void> { co_await recovery->check(); });
}

void MacOVView::onStartupState(StartupPreparation::State state) {
  if (state != StartupPreparation::State::ready) return;
  auto recovery = parts_.recovery;
  spawn(executor_, [this, alive = alive_, recovery]() -> Async<void> {
    co_await recovery->check();
    // The view may be destroyed during the check, so alive is read after the await; login needs
    // both checks ready.
    if (!*alive || recovery->state.value() != OVStartupRecovery::State::ready) co_return;
    co_await automaticLogin();
  });
}

Async<void> MacOVView::automaticLogin() {
  auto model = parts_.model;
  co_await model->tryAutomaticLogin();
}

void MacOVView::onRecoveryState(OVStartupRecovery::State state) {
  // The counterpart of onStartupState: whichever check becomes ready second starts the automatic
  // login.
  if (state != OVStartupRecovery::State::ready ||
      parts_.startup->currentState() != StartupPreparation::State::ready)
    return;
  spawn(executor_, [this, alive = alive_]() -> Async<void> {
    if (*alive) co_await automaticLogin();
  });
}

void MacOVView::retryNetwork() {
  parts_.startup->start();
  auto recovery = parts_.recovery;
  spawn(executor_, [recovery]() -> Async<void> { co_await recovery->check(); });
}

void MacOVView::stopPreviousAndRetryNetwork() {
  auto recovery = parts_.recovery;
  auto startup = parts_.startup;
  spawn(executor_, [recovery, startup]() -> Async<void> {
    // The previous tunnel is stopped before the network check starts again.
    co_await recovery->stopAndCheck();
    startup->start();
  });
}

void MacOVView::stopPrevious() {
  auto recovery = parts_.recovery;
  spawn(executor_, [recovery]() -> Async<void> { co_await recovery->stopAndCheck(); });
}

void MacOVView::recheck() {
  auto recovery = parts_.recovery;
  spawn(executor_, [recovery]() -> Async<void> { co_await recovery->check(); });
}

void MacOVView::startRemoval() {
  if (!parts_.prepareRemoval) return;
  auto prepare = parts_.prepareRemoval;
  spawn(executor_, [prepare]() -> Async<void> { co_await prepare(); });
}

Async<void> MacOVView::cleanup() {
  co_await runCleanup(parts_.startup, parts_.model, parts_.stopOwned);
}

Async<void> MacOVView::runCleanup(std::shared_ptr<StartupPreparation> startup,
                                  std::shared_ptr<AppModel> model,
                                  std::function<Async<void>()> stopOwned) {
  // The network check is stopped first so it does not keep watching while the model and the tunnel
  // stop.
  startup->stop();
  try {
    co_await model->stopForTermination();
    co_await stopOwned();
  } catch (...) {
    // Quitting was refused: the window stays, so the network check must run again rather than
    // leave the start-up screen waiting on a stopped watch.
    startup->start();
    // Rethrown so that whoever asked for the cleanup sees the refusal.
    throw;
  }
}

}  // namespace tesk
