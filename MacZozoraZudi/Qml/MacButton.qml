// A push button in the window's looks: bordered, bordered-prominent (filled cyan), and bordered
// with red text for an action that removes or ends something. An `inert` button keeps the focus
// it has while what it started runs: it is drawn as a disabled one, and its owner does nothing
// on a click meanwhile.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Button {
    id: button
    property bool prominent: false
    property bool destructive: false
    property bool inert: false
    readonly property bool looksEnabled: enabled && !inert

    font.pixelSize: MacBrand.bodySize
    padding: 8
    leftPadding: 14
    rightPadding: 14

    contentItem: Label {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: button.prominent ? MacBrand.navy : button.destructive ? MacBrand.destructive : "white"
        // Drawn as a disabled text is, also while inert.
        enabled: button.looksEnabled
        opacity: button.looksEnabled ? 1 : 0.4
    }
    background: Rectangle {
        radius: 6
        color: button.prominent ? MacBrand.cyan : MacBrand.panel
        border.color: button.prominent ? MacBrand.cyan : Qt.rgba(1, 1, 1, 0.18)
        opacity: button.looksEnabled ? (button.down ? 0.75 : 1) : 0.4
    }
    FocusRing { control: button; controlRadius: 6; gap: 2 }
}
