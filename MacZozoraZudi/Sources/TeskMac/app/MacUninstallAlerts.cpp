#include "TeskMac/app/MacUninstallAlerts.hpp"

namespace tesk {

MacUninstallAlerts::MacUninstallAlerts(std::function<void()> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {}

QStringList MacUninstallAlerts::buttons() const {
  QStringList list;
  for (const auto& button : alert_.buttons) list.append(QString::fromStdString(button));
  return list;
}

void MacUninstallAlerts::answer(int index) {
  if (!pending_) return;
  auto pending = std::move(*pending_);
  pending_.reset();
  Q_EMIT changed();
  const bool known = index >= 0 && static_cast<std::size_t>(index) < alert_.buttons.size();
  pending.resume(known ? std::optional<int>(index) : std::nullopt);
}

Async<std::optional<int>> MacUninstallAlerts::show(Alert alert) {
  // A second alert while one is open (not something the uninstall does) answers the first as
  // dismissed rather than leaving its waiter behind.
  if (pending_) answer(-1);
  alert_ = std::move(alert);
  OneShot<std::optional<int>> reply;
  pending_ = reply;
  Q_EMIT changed();
  co_return co_await reply.wait();
}

void MacUninstallAlerts::terminate() {
  quit_();
}

}  // namespace tesk
