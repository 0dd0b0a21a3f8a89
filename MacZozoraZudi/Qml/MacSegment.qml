// One segment of the plan panel's device-count picker ("1대" to "5대").
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

AbstractButton {
    id: segment
    required property MacPlanPanel panel
    required property int count
    readonly property bool chosen: panel.devices === count

    objectName: "planDevices-" + count
    implicitWidth: 52
    implicitHeight: 28
    checkable: true
    checked: chosen
    Accessible.role: Accessible.RadioButton
    Accessible.name: count + "대"
    onClicked: panel.devices = count
    background: Rectangle {
        color: segment.chosen ? MacBrand.cyan : MacBrand.panel
        border.color: Qt.rgba(1, 1, 1, 0.18)
    }
    // Inside the segment: its neighbours touch it. Navy on the cyan of the chosen one.
    FocusRing {
        control: segment
        controlRadius: 0
        gap: -3
        lineColor: segment.chosen ? MacBrand.navy : MacBrand.cyan
    }
    contentItem: Label {
        text: segment.count + "대"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: segment.chosen ? MacBrand.navy : "white"
    }
}
