/*
 * Turns AppModel state into the values and row lists the member screens show, and turns screen
 * actions into model calls. Most getters join model values through the screens:: rule functions.
 * refresh() rebuilds the device, notice and server rows, and tick() updates only the running time.
 * revocationPlace_ is the state shared between these parts: it holds the row where a device
 * revocation began, either a registration id as decimal text or revokeAllPlace. It decides where
 * progress, notes and errors appear. Actions that change window state edit the view's fields and
 * then emit view_.changed.
 */
#include "TeskMac/app/MacMemberScreens.hpp"

#include <algorithm>

#include "TeskMac/app/MacOVView.hpp"
#include "TeskMac/app/MacScreenRules.hpp"

namespace tesk {
namespace {
// fromStdString reads the bytes as UTF-8, which the Korean labels below depend on.
QString text(const std::string& value) {
  return QString::fromStdString(value);
}
}  // namespace

MacMemberScreens::MacMemberScreens(MacOVView& view, std::shared_ptr<AppModel> model,
                                   std::function<WallTime()> wallClock, QObject* parent)
    : QObject(parent), view_(view), model_(std::move(model)), wallClock_(std::move(wallClock)) {
  // This default must be set before refresh(), because refresh() calls wallClock_ and an empty
  // std::function throws when called.
  if (!wallClock_) wallClock_ = wallClockNow;
  refresh();
}

bool MacMemberScreens::loginEnabled() const {
  return screens::loginEnabled(view_.username_, view_.password_);
}

QString MacMemberScreens::loginProgressText() const {
  return text(
      screens::loginProgressText(model_->isRevokingDevice.value(), model_->loginStageText()));
}

bool MacMemberScreens::revokeAllEnabled() const {
  const auto& devices = model_->limitDevices.value();
  // An empty device list gives false, so revoke-all is disabled when there is nothing to revoke.
  const bool any = std::any_of(devices.begin(), devices.end(),
                               [](const RegisteredDevice& device) { return device.canRevoke(); });
  return screens::revokeAllEnabled(any, model_->isLoggingIn.value());
}

// For example, a revocation begun on the row of registration 42 stores "42". The place counts as
// shown only while a device with id 42 is still listed.
bool MacMemberScreens::revocationPlaceShown() const {
  if (revocationPlace_.isEmpty()) return false;
  const auto& devices = model_->limitDevices.value();
  if (revocationPlace_ == QLatin1String(revokeAllPlace)) return !devices.empty();
  return std::any_of(devices.begin(), devices.end(), [&](const RegisteredDevice& device) {
    return QString::number(device.registrationId) == revocationPlace_;
  });
}

bool MacMemberScreens::revokingAll() const {
  return model_->isRevokingDevice.value() && revocationPlace_ == QLatin1String(revokeAllPlace);
}

// The note appears only once a revoke-all has finished, and shows the model's login error, which
// is empty after success.
QString MacMemberScreens::revokeAllNote() const {
  if (model_->isRevokingDevice.value() || revocationPlace_ != QLatin1String(revokeAllPlace))
    return {};
  return text(model_->loginError.value().value_or(std::string()));
}

// While a revocation runs from a visible place, that place shows the progress, so the footer does
// not show it too.
bool MacMemberScreens::footProgress() const {
  return model_->isLoggingIn.value() &&
         !(model_->isRevokingDevice.value() && revocationPlaceShown());
}

// When the revocation's place is visible, the error is shown there as a note instead of in the
// footer.
QString MacMemberScreens::footError() const {
  if (revocationPlaceShown()) return {};
  return text(model_->loginError.value().value_or(std::string()));
}

QString MacMemberScreens::homeTitle() const {
  return text(screens::homeTitle(model_->connectionState.value(), model_->connectionButtonTitle()));
}

bool MacMemberScreens::powerEnabled() const {
  return screens::powerEnabled(model_->connectionState.value(), model_->isLoggingOut.value(),
                               model_->connectionEnabled());
}

QString MacMemberScreens::serverTitle() const {
  return text(screens::serverTitle(model_->centralSelectionAvailable(),
                                   model_->automaticServerSelection.value(),
                                   model_->connectionState.value(), model_->selectedServer()));
}

QString MacMemberScreens::serverFlag() const {
  const auto selected = model_->selectedServer();
  return text(screens::flag(selected ? std::optional(selected->country) : std::nullopt));
}

bool MacMemberScreens::serverSelectorEnabled() const {
  return screens::serverSelectorEnabled(model_->connectionState.value(),
                                        model_->isLoggingOut.value());
}

QString MacMemberScreens::operatorName() const {
  return text(screens::operatorName(model_->selectedServer()));
}

QString MacMemberScreens::downloadText() const {
  return text(model_->trafficText(true));
}

QString MacMemberScreens::uploadText() const {
  return text(model_->trafficText(false));
}

QString MacMemberScreens::expiryText() const {
  return text(model_->membership().expiryText());
}

QString MacMemberScreens::daysText() const {
  return text(model_->membership().daysText());
}

QString MacMemberScreens::username() const {
  const auto& account = model_->account.value();
  return account ? text(account->username) : QString();
}

bool MacMemberScreens::hasProfile() const {
  const auto& account = model_->account.value();
  return account && account->profile;
}

QString MacMemberScreens::deviceLimitText() const {
  const auto& account = model_->account.value();
  if (!account || !account->profile) return {};
  return screens::deviceCountText(account->profile->deviceLimit);
}

bool MacMemberScreens::automaticChecked() const {
  return model_->automaticServerSelection.value();
}

// Server rows can be chosen only while disconnected, in the idle state.
bool MacMemberScreens::rowsEnabled() const {
  return model_->connectionState.value() == AppModel::ConnectionState::idle;
}

// Builds fresh rows on every call and leaves each list's update to decide what changed. The
// running time is reset here without emitting changed.
void MacMemberScreens::refresh() {
  runningTime_ = text(model_->connectionDuration(wallClock_()));

  std::vector<MacRow*> devices;
  const bool loggingIn = model_->isLoggingIn.value();
  const bool revoking = model_->isRevokingDevice.value();
  // The place is dropped once no revocation runs and either a login has started or no devices
  // remain, so an old note does not attach to later rows.
  if (!revoking && (loggingIn || model_->limitDevices.value().empty())) revocationPlace_.clear();
  for (const auto& device : model_->limitDevices.value()) {
    const auto id = device.registrationId;
    const QString key = QString::number(id);
    // The row a revocation was started from keeps its button, and so the focus, while it runs.
    const bool held = revoking && key == revocationPlace_;
    // A held row stays enabled even when the rules alone would disable it.
    auto* row = new MacRow(key, text(device.platformLabel()), QStringLiteral("등록 번호 ") + key,
                           {}, screens::deviceRevokeEnabled(device.canRevoke(), loggingIn) || held,
                           false, [this, id] { view_.chooseRevoke(id); });
    row->held = held;
    // After the revocation ends, its row shows the model's login error as a note.
    if (!revoking && key == revocationPlace_)
      row->note = text(model_->loginError.value().value_or(std::string()));
    devices.push_back(row);
  }
  devices_.update(std::move(devices));

  std::vector<MacRow*> notices;
  const auto& list = model_->notices.value();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The click opens the notice by its position in the list, not by its id.
    const int index = static_cast<int>(i);
    notices.push_back(new MacRow(text(list[i].id), text(list[i].title), {}, {}, true, false,
                                 [this, index] { view_.openNotice(index); }));
  }
  // Only the notices list's update result raises a signal of its own. The device and server update
  // results are not checked here.
  if (notices_.update(std::move(notices))) Q_EMIT noticeRowsChanged();

  std::vector<MacRow*> servers;
  // Computed once, so every server row shares the same enabled state.
  const bool idle = rowsEnabled();
  const auto selectedID = model_->selectedServerID.value();
  for (const auto& server : model_->servers()) {
    const auto id = server.id;
    servers.push_back(
        new MacRow(text(id), text(server.name), text(screens::operatorName(server)),
                   text(screens::flag(server.country)), idle,
                   screens::serverChecked(id, selectedID, model_->centralSelectionAvailable(),
                                          model_->automaticServerSelection.value()),
                   [this, id] { chooseServer(id); }));
  }
  servers_.update(std::move(servers));
}

void MacMemberScreens::login() {
  // The guard repeats the button's rule, so a press while login is disabled does nothing.
  if (!loginEnabled()) return;
  // The one switch decides both whether the login is kept and whether it signs in by itself.
  model_->login(view_.username_.toStdString(), view_.password_.toStdString(), view_.automatic_,
                view_.automatic_);
}

void MacMemberScreens::cancelLogin() {
  model_->cancelLogin();
  // Cancelling also clears the typed password. backToLogin below cancels without clearing it.
  view_.password_.clear();
  Q_EMIT view_.changed();
}

void MacMemberScreens::backToLogin() {
  model_->cancelLogin();
}

void MacMemberScreens::revocationStarted(const QString& place) {
  // The place is recorded only if the model is already revoking, so this must be called after the
  // revocation has started. Earlier calls are ignored.
  if (model_->isRevokingDevice.value()) revocationPlace_ = place;
}

void MacMemberScreens::openSignup() {
  view_.parts_.urlOpener.open(UrlOpener::Page::signup);
}

void MacMemberScreens::toggleConnection() {
  if (powerEnabled()) model_->toggleConnection();
}

void MacMemberScreens::openServers() {
  if (!serverSelectorEnabled()) return;
  view_.showServers_ = true;
  Q_EMIT view_.changed();
}

void MacMemberScreens::showAccount() {
  view_.setTab(QStringLiteral("account"));
}

void MacMemberScreens::tick() {
  // Repeated ticks that give the same text emit nothing. changed fires only when the displayed
  // duration changes.
  const auto now = text(model_->connectionDuration(wallClock_()));
  if (now == runningTime_) return;
  runningTime_ = now;
  Q_EMIT changed();
}

void MacMemberScreens::refreshNotices() {
  // A request made while notices are loading is dropped, not queued.
  if (!model_->isLoadingNotices.value()) model_->loadNotices(true);
}

void MacMemberScreens::moreNotices() {
  if (!model_->isLoadingNotices.value()) model_->loadNotices(false);
}

void MacMemberScreens::requestLogout() {
  // A logout already in progress does not ask for confirmation again.
  if (model_->isLoggingOut.value()) return;
  view_.confirmLogout_ = true;
  Q_EMIT view_.changed();
}

void MacMemberScreens::chooseAutomatic() {
  // If the model throws, the server list stays open with a fixed message. Otherwise the list
  // closes and any earlier message is cleared. changed is emitted in both cases.
  try {
    model_->selectAutomaticServer();
    view_.showServers_ = false;
    view_.selectionError_.clear();
  } catch (const std::exception&) {
    view_.selectionError_ = QStringLiteral("연결 해제 후 선택해주세요.");
  }
  Q_EMIT view_.changed();
}

// Failure handling matches chooseAutomatic, with a message of its own.
void MacMemberScreens::chooseServer(const std::string& id) {
  try {
    model_->selectServer(id);
    view_.showServers_ = false;
    view_.selectionError_.clear();
  } catch (const std::exception&) {
    view_.selectionError_ = QStringLiteral("서버를 변경하지 못했습니다. 연결 상태를 확인해주세요.");
  }
  Q_EMIT view_.changed();
}

}  // namespace tesk
