#include "TeskMac/app/MacOVView.hpp"

#include "TeskMac/system/MacTerminationBridge.hpp"

namespace tesk {

MacScreen chooseScreen(StartupPreparation::State startup, OVStartupRecovery::State recovery,
                       bool signedIn, MacTab tab) {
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
  startupAdapter_ = new StartupAdapter(parts_.startup, this);
  recoveryAdapter_ = new RecoveryAdapter(parts_.recovery, this);
  removalAdapter_ =
      new RemovalAdapter(parts_.removalBlocks ? *parts_.removalBlocks : noRemovalBlocks_,
                         parts_.removalMessage ? *parts_.removalMessage : noRemovalMessage_, this);
  connect(startupAdapter_, &StartupAdapter::changed, this, &MacOVView::changed);
  connect(recoveryAdapter_, &RecoveryAdapter::changed, this, &MacOVView::changed);
  startupSubscription_ = parts_.startup->state().subscribe(
      [this](StartupPreparation::State state) { onStartupState(state); }, false);
  recoverySubscription_ = parts_.recovery->state.subscribe(
      [this](OVStartupRecovery::State state) { onRecoveryState(state); }, false);
}

MacOVView::~MacOVView() {
  *alive_ = false;
}

MacScreen MacOVView::currentScreen() const {
  return chooseScreen(parts_.startup->currentState(), parts_.recovery->state.value(), signedIn(),
                      tab_);
}

bool MacOVView::signedIn() const {
  return false;
}

QString MacOVView::pillState() const {
  return QStringLiteral("idle");
}

void MacOVView::setForeground(bool active) {
  foreground_ = active;
}

void MacOVView::recordActivity() {
  ++activityCount_;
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
  if (!parsed || *parsed == tab_) return;
  tab_ = *parsed;
  Q_EMIT changed();
}

void MacOVView::begin() {
  // The cleanup keeps what it stops alive by itself, so it stays sound whatever happens to the
  // view.
  MacTerminationBridge::cleanup = [startup = parts_.startup,
                                   stopOwned = parts_.stopOwned]() -> Async<void> {
    co_await runCleanup(startup, stopOwned);
  };
  parts_.startup->start();
  auto recovery = parts_.recovery;
  spawn(executor_, [recovery]() -> Async<void> { co_await recovery->check(); });
}

void MacOVView::onStartupState(StartupPreparation::State state) {
  if (state != StartupPreparation::State::ready) return;
  auto recovery = parts_.recovery;
  spawn(executor_, [this, alive = alive_, recovery]() -> Async<void> {
    co_await recovery->check();
    if (!*alive || recovery->state.value() != OVStartupRecovery::State::ready) co_return;
    co_await automaticLogin();
  });
}

Async<void> MacOVView::automaticLogin() {
  co_return;
}

void MacOVView::onRecoveryState(OVStartupRecovery::State state) {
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
  co_await runCleanup(parts_.startup, parts_.stopOwned);
}

Async<void> MacOVView::runCleanup(std::shared_ptr<StartupPreparation> startup,
                                  std::function<Async<void>()> stopOwned) {
  startup->stop();
  try {
    co_await stopOwned();
  } catch (...) {
    // Quitting was refused: the window stays, so the network check must run again rather than
    // leave the start-up screen waiting on a stopped watch.
    startup->start();
    throw;
  }
}

}  // namespace tesk
