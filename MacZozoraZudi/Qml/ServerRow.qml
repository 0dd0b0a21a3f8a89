// One server of the sheet: flag, name (plain text), operator and the checkmark of the choice.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

AbstractButton {
    id: row
    required property MacRow modelData
    objectName: "server-" + modelData.key
    enabled: modelData.enabled
    padding: 16
    onClicked: modelData.activate()
    background: Rectangle {
        radius: 13
        color: MacBrand.panel
        opacity: row.enabled ? 1 : 0.6
    }
    contentItem: RowLayout {
            spacing: 12
            Label {
                text: row.modelData.flag
                font.family: "Noto Color Emoji"
                font.pixelSize: MacBrand.title2Size
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                Label {
                    objectName: "server-name-" + row.modelData.key
                    Layout.fillWidth: true
                    text: row.modelData.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: row.modelData.detail
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: MacBrand.captionSize
                    color: MacBrand.secondaryText
                }
            }
            Icon {
                objectName: "server-check-" + row.modelData.key
                visible: row.modelData.selected
                path: MacBrand.checkmarkIcon
                color: MacBrand.cyan
                size: 14
            }
    }
}
