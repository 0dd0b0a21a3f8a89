// Covers the window while the uninstall runs; the content below is disabled meanwhile.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Rectangle {
    id: overlay
    objectName: "removalOverlay"
    required property MacOVView view

    visible: view.removal.blocksConnections
    color: Qt.rgba(MacBrand.navy.r, MacBrand.navy.g, MacBrand.navy.b, 0.96)

    // Swallows every click meant for the content.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
    }

    Label {
        objectName: "removalMessage"
        anchors.fill: parent
        anchors.margins: 24
        text: overlay.view.removal.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
