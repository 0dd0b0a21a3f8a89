// One plan: its months and total prices; a click highlights it.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

AbstractButton {
    id: row
    required property MacRow modelData
    objectName: "plan-" + modelData.key
    padding: 14
    onClicked: modelData.activate()
    background: Rectangle {
        radius: 12
        color: MacBrand.panel
        border.width: 2
        border.color: row.modelData.selected ? MacBrand.cyan : "transparent"
    }
    FocusRing { control: row; controlRadius: 12 }
    contentItem: RowLayout {
        Label {
            text: row.modelData.title
            font.pixelSize: 12
        }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "plan-price-" + row.modelData.key
            text: row.modelData.detail
            font.pixelSize: 12
        }
    }
}
