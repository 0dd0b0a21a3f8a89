#pragma once
// The member screens' decisions as plain functions of the model's values: what is enabled, which
// title, flag and checkmark shows, the globe's outline, the prices' text.

#include <QLocale>
#include <QRectF>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberServer.hpp"
#include "TeskCore/membership/PlanOption.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"

namespace tesk::screens {

using ConnectionState = OVConnectionCoordinator::State;

// The login button: both raw fields hold something (a password of spaces counts).
bool loginEnabled(const QString& username, const QString& password);
// A device row's "삭제".
bool deviceRevokeEnabled(bool canRevoke, bool isLoggingIn);
// "삭제 가능한 기기 전체 삭제".
bool revokeAllEnabled(bool anyRevocable, bool isLoggingIn);
// The progress line while logging in: no stage text while a revocation runs (the stage of the
// refused login would read as the revocation's progress).
std::string loginProgressText(bool isRevokingDevice, const std::string& stageText);

// The power button.
bool powerEnabled(ConnectionState state, bool isLoggingOut, bool connectionEnabled);
// The big title under the button: "연결됨" while connected, else the button's title.
std::string homeTitle(ConnectionState state, const std::string& buttonTitle);
// "🇰🇷" for the country "KR" exactly, else "🌐" (also without a server).
std::string flag(const std::optional<std::string>& country);
// The server selector's title.
std::string serverTitle(bool centralSelectionAvailable, bool automaticServerSelection,
                        ConnectionState state, const std::optional<MemberServer>& selected);
bool serverSelectorEnabled(ConnectionState state, bool isLoggingOut);
// The checkmark of a server row in the sheet.
bool serverChecked(const std::string& serverID, const std::optional<std::string>& selectedID,
                   bool centralSelectionAvailable, bool automaticServerSelection);
// The network operator of the selected server, or "통신사 미등록" without one.
std::string operatorName(const std::optional<MemberServer>& selected);

// The globe: the rectangle's inscribed ellipse, then for 0.25, 0.5 and 0.75 a meridian and a
// parallel, as seven bounding rectangles in drawing order.
std::vector<QRectF> globeEllipses(const QRectF& rect);
// The same ellipses as SVG path data (for a QML PathSvg).
QString globePath(const QRectF& rect);

// The plans for a device count, in table order.
std::vector<PlanOption> plansFor(int devices);
// "10,000원 · 58元": grouped as `locale` groups numbers (not as currency).
QString priceText(const PlanOption& plan, const QLocale& locale);
// "3대".
QString deviceCountText(std::int64_t count);

}  // namespace tesk::screens
