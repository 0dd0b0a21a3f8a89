// A switch drawn to be read on the navy window: off, an outlined track with a light knob; on, a
// cyan track with a navy knob.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Switch {
    id: control
    spacing: 8

    indicator: Rectangle {
        objectName: control.objectName + "-track"
        implicitWidth: 40
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? MacBrand.cyan : MacBrand.panel
        border.width: 1.5
        border.color: control.checked ? MacBrand.cyan
                      : control.visualFocus ? MacBrand.cyan : Qt.rgba(1, 1, 1, 0.6)
        opacity: control.enabled ? 1 : 0.4

        Rectangle {
            objectName: control.objectName + "-knob"
            width: 16
            height: 16
            radius: 8
            y: (parent.height - height) / 2
            x: control.checked ? parent.width - width - 3 : 3
            color: control.checked ? MacBrand.navy : "#d5dae3"
            Behavior on x {
                enabled: !control.down
                NumberAnimation { duration: 120 }
            }
        }
    }

    contentItem: Label {
        leftPadding: control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
        text: control.text
        font: control.font
        opacity: control.enabled ? 1 : 0.4
    }
}
