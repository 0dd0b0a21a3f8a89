// The connection state as a small capsule: a dot and a label.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Rectangle {
    id: pill
    // The model's connection state: idle, connecting, connected, stopping or cleanupRequired.
    property string connectionState: "idle"
    readonly property bool connected: connectionState === "connected"

    implicitWidth: row.implicitWidth + 18
    implicitHeight: row.implicitHeight + 14
    radius: height / 2
    color: MacBrand.panel

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Rectangle {
            objectName: "statusPillDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 5
            height: 5
            radius: 2.5
            color: pill.connected ? MacBrand.cyan : "grey"
        }
        Label {
            objectName: "statusPillLabel"
            font.pixelSize: 11
            text: pill.connected ? "연결됨"
                : pill.connectionState === "idle" ? "연결대기" : "상태 확인 중"
        }
    }
}
