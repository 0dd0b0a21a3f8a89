/*
 * Keeps the plan rows for the chosen device count and locale; every input change goes through
 * rebuild(), which makes new rows and hands them to the row list, then announces changed().
 */
#include "TeskMac/app/MacPlanPanel.hpp"

#include "TeskMac/app/MacScreenRules.hpp"

namespace tesk {

MacPlanPanel::MacPlanPanel(QObject* parent) : QObject(parent) {
  rebuild();
}

void MacPlanPanel::setDevices(int devices) {
  // For example 0, 6 or the current count is ignored without an announcement.
  if (devices < 1 || devices > 5 || devices == devices_) return;
  devices_ = devices;
  rebuild();
  Q_EMIT changed();
}

QString MacPlanPanel::messenger() {
  return QStringLiteral("메신저: ") + QStringLiteral(TESK_MESSENGER_CONTACT);
}

void MacPlanPanel::setLocale(const QLocale& locale) {
  locale_ = locale;
  rebuild();
  Q_EMIT changed();
}

void MacPlanPanel::rebuild() {
  std::vector<MacRow*> rows;
  for (const auto& plan : screens::plansFor(devices_)) {
    const auto id = QString::fromStdString(plan.id());
    rows.push_back(new MacRow(id, QString::number(plan.months) + QStringLiteral("개월"),
                              screens::priceText(plan, locale_), {}, true, id == selected_,
                              [this, id] {
                                selected_ = id;
                                rebuild();
                                Q_EMIT changed();
                              }));
  }
  rows_.update(std::move(rows));
}

}  // namespace tesk
