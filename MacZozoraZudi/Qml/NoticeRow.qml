// One notice in the list: its title as plain text; a click opens the notice sheet.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

AbstractButton {
    id: row
    required property MacRow modelData
    objectName: "notice-" + modelData.key
    padding: 17
    onClicked: modelData.activate()
    background: Rectangle {
        radius: 14
        color: MacBrand.panel
    }
    FocusRing { control: row; controlRadius: 14 }
    contentItem: RowLayout {
        Label {
            objectName: "notice-title-" + row.modelData.key
            Layout.fillWidth: true
            text: row.modelData.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        Icon {
            path: MacBrand.chevronRightIcon
            size: 12
        }
    }
}
