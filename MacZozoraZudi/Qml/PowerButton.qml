// The power button: starts, cancels or stops the connection; a turning ring while connecting.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

AbstractButton {
    id: button
    objectName: "connection-toggle"
    required property MacOVView view
    readonly property ModelAdapter model: view.model

    width: 140
    height: 140
    enabled: view.member.powerEnabled
    Accessible.name: model.connectionButtonTitle
    onClicked: view.member.toggleConnection()

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            opacity: button.enabled ? 1 : 0.5
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.lighter(MacBrand.cyan, 1.15) }
                GradientStop { position: 1; color: Qt.darker(MacBrand.cyan, 1.35) }
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.color: MacBrand.panel
            border.width: 7
        }
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            path: MacBrand.powerIcon
            size: 55
        }
    }

    FocusRing { control: button; controlRadius: button.width / 2; gap: 4 }

    // Made anew for each connecting phase, so its turn always starts from the top.
    Loader {
        objectName: "connectingRingLoader"
        anchors.centerIn: parent
        active: button.model.connectionState === "connecting"
        enabled: false
        sourceComponent: ConnectingRing {}
    }
}
