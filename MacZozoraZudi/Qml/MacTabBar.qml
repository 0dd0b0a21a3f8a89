// The row of tabs under the signed-in screens.
import QtQuick
import TeskMac
import QtQuick.Layouts

Rectangle {
    id: bar
    objectName: "tabBar"
    required property MacOVView view
    implicitHeight: 56
    color: MacBrand.panel

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 0
        MacTabButton { view: bar.view; tabId: "home"; title: "홈"; iconPath: MacBrand.houseIcon }
        MacTabButton { view: bar.view; tabId: "alerts"; title: "알림"; iconPath: MacBrand.bellIcon }
        MacTabButton { view: bar.view; tabId: "account"; title: "내 계정"; iconPath: MacBrand.personIcon }
        MacTabButton { view: bar.view; tabId: "payment"; title: "결제"; iconPath: MacBrand.creditcardIcon }
    }
}
