// A label and its value on one line of the account screen.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

RowLayout {
    id: row
    property string label
    property string value
    Layout.fillWidth: true
    Layout.topMargin: 7
    Layout.bottomMargin: 7
    Label {
        text: row.label
        font.pixelSize: 13
        color: MacBrand.secondaryText
    }
    Item { Layout.fillWidth: true }
    Label {
        objectName: row.objectName + "-value"
        Layout.maximumWidth: row.width * 0.6
        text: row.value
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignRight
        font.pixelSize: 13
    }
}
