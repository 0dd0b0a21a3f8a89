// A label and its value on one line of the account screen; a long value wraps, aligned trailing.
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
    spacing: 12
    Label {
        Layout.alignment: Qt.AlignTop
        text: row.label
        font.pixelSize: 13
        color: MacBrand.secondaryText
    }
    Label {
        objectName: row.objectName + "-value"
        // The rest of the row, so a long value wraps at its own width, never in a narrow column.
        Layout.fillWidth: true
        text: row.value
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        horizontalAlignment: Text.AlignRight
        font.pixelSize: 13
    }
}
