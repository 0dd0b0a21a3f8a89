/*
 * Turns model values into screen decisions with stateless functions. Each one reads only its
 * arguments, plus the operator catalog in operatorName and the approved plan table in plansFor, so
 * any of them can be called in any order and the same values give the same answer. globePath
 * builds on globeEllipses, turning each of the seven rectangles into SVG arcs.
 */
#include "TeskMac/app/MacScreenRules.hpp"

#include "TeskCore/membership/OVNetworkOperatorCatalog.hpp"

namespace tesk::screens {

bool loginEnabled(const QString& username, const QString& password) {
  return !username.isEmpty() && !password.isEmpty();
}

bool deviceRevokeEnabled(bool canRevoke, bool isLoggingIn) {
  return canRevoke && !isLoggingIn;
}

bool revokeAllEnabled(bool anyRevocable, bool isLoggingIn) {
  return anyRevocable && !isLoggingIn;
}

std::string loginProgressText(bool isRevokingDevice, const std::string& stageText) {
  return isRevokingDevice ? std::string() : stageText;
}

bool powerEnabled(ConnectionState state, bool isLoggingOut, bool connectionEnabled) {
  // Stopping or logging out disables the button whatever else holds. After that, only idle
  // consults connectionEnabled: connected with connectionEnabled false passes both tests and
  // returns true.
  if (state == ConnectionState::stopping || isLoggingOut) return false;
  if (state == ConnectionState::idle && !connectionEnabled) return false;
  return true;
}

std::string homeTitle(ConnectionState state, const std::string& buttonTitle) {
  return state == ConnectionState::connected ? "연결됨" : buttonTitle;
}

std::string flag(const std::optional<std::string>& country) {
  return country && *country == "KR" ? "🇰🇷" : "🌐";
}

std::string serverTitle(bool centralSelectionAvailable, bool automaticServerSelection,
                        ConnectionState state, const std::optional<MemberServer>& selected) {
  // The one-touch title shows only while not connected. Once connected, the selected server's name
  // shows even in automatic mode, or "서버 선택" when there is none.
  if (centralSelectionAvailable && automaticServerSelection && state != ConnectionState::connected)
    return "원터치 자동연결";
  return selected ? selected->name : "서버 선택";
}

bool serverSelectorEnabled(ConnectionState state, bool isLoggingOut) {
  return state == ConnectionState::idle && !isLoggingOut;
}

bool serverChecked(const std::string& serverID, const std::optional<std::string>& selectedID,
                   bool centralSelectionAvailable, bool automaticServerSelection) {
  // With central selection and automatic mode, no row is checked, not even the one whose ID equals
  // selectedID.
  if (centralSelectionAvailable && automaticServerSelection) return false;
  // An absent selectedID checks no row.
  return selectedID && *selectedID == serverID;
}

std::string operatorName(const std::optional<MemberServer>& selected) {
  // With a server, the catalog names the operator from the server's endpoint alone.
  if (!selected) return std::string(OVNetworkOperatorCatalog::unregistered);
  return std::string(OVNetworkOperatorCatalog::name(selected->endpoint));
}

std::vector<QRectF> globeEllipses(const QRectF& rect) {
  // The inscribed ellipse comes first, so index 0 is the outline. The loop then adds a meridian
  // and a parallel per factor: 1 + 3×2 = 7 rectangles.
  std::vector<QRectF> ellipses{rect};
  for (const double f : {0.25, 0.5, 0.75}) {
    // For a 100×80 rect at (0,0) with f = 0.25, the meridian is (37.5, 0, 25, 80) and the parallel
    // is (0, 30, 100, 20). Both stay centred on the rect's centre.
    const double meridianWidth = rect.width() * f;
    ellipses.emplace_back(rect.center().x() - meridianWidth / 2, rect.top(), meridianWidth,
                          rect.height());
    const double parallelHeight = rect.height() * f;
    ellipses.emplace_back(rect.left(), rect.center().y() - parallelHeight / 2, rect.width(),
                          parallelHeight);
  }
  return ellipses;
}

QString globePath(const QRectF& rect) {
  // Each ellipse as two half arcs from its leftmost point.
  QString path;
  for (const auto& e : globeEllipses(rect)) {
    const double rx = e.width() / 2;
    const double ry = e.height() / 2;
    const double x = e.left();
    const double y = e.center().y();
    // The first arc goes right by the full width and the second comes back by the same amount,
    // closing the ellipse where it began. For (37.5, 0, 25, 80) this gives "M 37.5 40 a 12.5 40 0
    // 1 0 25 0 a 12.5 40 0 1 0 -25 0 ".
    path += QStringLiteral("M %1 %2 a %3 %4 0 1 0 %5 0 a %3 %4 0 1 0 %6 0 ")
                .arg(x)
                .arg(y)
                .arg(rx)
                .arg(ry)
                .arg(e.width())
                .arg(-e.width());
  }
  // Drops the space left after the last ellipse.
  return path.trimmed();
}

std::vector<PlanOption> plansFor(int devices) {
  std::vector<PlanOption> plans;
  for (const auto& plan : PlanOption::approved()) {
    // Only an exact device count matches; a count with no approved plan yields an empty list.
    if (plan.devices == devices) plans.push_back(plan);
  }
  return plans;
}

QString priceText(const PlanOption& plan, const QLocale& locale) {
  QLocale grouping = locale;
  // Resets number options copied from the locale, such as an omitted group separator, so thousands
  // are grouped. 10000 becomes "10,000" in a locale that groups with commas.
  grouping.setNumberOptions(QLocale::DefaultNumberOptions);
  // The qlonglong casts pick QLocale's integer overload, so no decimals appear.
  return grouping.toString(static_cast<qlonglong>(plan.krw)) + QStringLiteral("원 · ") +
         grouping.toString(static_cast<qlonglong>(plan.cny)) + QStringLiteral("元");
}

QString deviceCountText(std::int64_t count) {
  // No locale grouping here: 1500 reads "1500대".
  return QString::number(count) + QStringLiteral("대");
}

}  // namespace tesk::screens
