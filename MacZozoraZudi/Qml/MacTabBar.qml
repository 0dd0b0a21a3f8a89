// The row of tabs under the signed-in screens.
import QtQuick
import TeskMac
import QtQuick.Layouts

Rectangle {
    id: bar
    required property MacOVView view
    implicitHeight: 52
    color: MacBrand.panel

    RowLayout {
        anchors.fill: parent
        spacing: 0
        MacTabButton { view: bar.view; tabId: "home"; title: "홈" }
        MacTabButton { view: bar.view; tabId: "alerts"; title: "공지" }
        MacTabButton { view: bar.view; tabId: "account"; title: "계정" }
        MacTabButton { view: bar.view; tabId: "payment"; title: "결제" }
    }
}
