// One registered device of a refused login, with its revoke button.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: row
    required property MacRow modelData
    objectName: "device-" + modelData.key
    implicitHeight: content.implicitHeight + 24
    radius: 12
    color: Qt.rgba(17 / 255, 36 / 255, 59 / 255, 1)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        ColumnLayout {
            spacing: 4
            Label {
                text: row.modelData.title
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
            }
            Label {
                text: row.modelData.detail
                textFormat: Text.PlainText
                font.pixelSize: MacBrand.captionSize
                color: MacBrand.secondaryText
            }
        }
        Item { Layout.fillWidth: true }
        MacButton {
            objectName: "device-revoke-" + row.modelData.key
            text: "삭제"
            enabled: row.modelData.enabled
            onClicked: row.modelData.activate()
        }
    }
}
