// One of the home screen's three traffic tiles.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: tile
    property string caption
    property string value
    property string unit
    property int valueSize: 17

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: MacBrand.panel

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: parent.width - 8
        spacing: 6
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: tile.caption
            font.pixelSize: 11
            color: MacBrand.secondaryText
        }
        Label {
            objectName: tile.objectName + "-value"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            text: tile.value
            textFormat: Text.PlainText
            font.pixelSize: tile.valueSize
            font.weight: Font.DemiBold
            maximumLineCount: 2
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            fontSizeMode: Text.Fit
            minimumPixelSize: Math.round(tile.valueSize * 0.8)
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: tile.unit
            font.pixelSize: 10
            color: MacBrand.secondaryText
        }
    }
}
