// An item of the application menu: the current one (the keyboard's, or under the pointer) is
// filled cyan with navy text, so it stands out from the items around it.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

MenuItem {
    id: item
    readonly property bool current: item.highlighted || item.down

    contentItem: Label {
        text: item.text
        textFormat: Text.PlainText
        font: item.font
        verticalAlignment: Text.AlignVCenter
        color: item.current ? MacBrand.navy : "white"
    }
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 40
        x: 1
        y: 1
        width: item.width - 2
        height: item.height - 2
        radius: 4
        color: item.current ? MacBrand.cyan : "transparent"
        opacity: item.down ? 0.8 : 1
    }
}
