// The frame of the server list sheet.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

Popup {
    id: sheet
    objectName: "serverSheet"
    required property MacOVView view
    readonly property bool shown: view.showServers

    anchors.centerIn: parent
    width: 340
    height: 340
    padding: 22
    modal: true
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    onClosed: view.closeServers()

    background: Rectangle { color: MacBrand.navy; radius: 12; border.color: Qt.rgba(1, 1, 1, 0.12) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 18
        Label {
            text: "서버 선택"
            font.pixelSize: MacBrand.title2Size
            font.bold: true
        }
        Item { Layout.fillHeight: true }
    }
}
