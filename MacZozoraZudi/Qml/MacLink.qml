// A text link to one of the service's official pages (the view opens it).
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

AbstractButton {
    id: link
    implicitWidth: implicitContentWidth
    implicitHeight: Math.max(24, implicitContentHeight)
    Accessible.role: Accessible.Link
    Accessible.name: text
    FocusRing { control: link; controlRadius: 4; gap: 2 }
    contentItem: Label {
        text: link.text
        textFormat: Text.PlainText
        color: MacBrand.cyan
        verticalAlignment: Text.AlignVCenter
    }
}
