// One server of the sheet: flag, name (plain text, wrapped), operator and the checkmark of the
// choice.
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
    // Inside the row: the sheet's scroll area cuts off what lies beyond its edges.
    FocusRing { control: row; controlRadius: 13; gap: -3 }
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
                    // Whole, over as many lines as it takes: home shows it elided, so this is
                    // where a long name can be read.
                    wrapMode: Text.Wrap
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
