// A switch drawn to be read on the navy window: off, an outlined track with a light knob; on, a
// cyan track with a navy knob.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Switch {
    id: toggle
    spacing: 8

    indicator: Rectangle {
        objectName: toggle.objectName + "-track"
        implicitWidth: 40
        implicitHeight: 22
        x: toggle.leftPadding
        y: toggle.topPadding + (toggle.availableHeight - height) / 2
        radius: height / 2
        color: toggle.checked ? MacBrand.cyan : MacBrand.panel
        border.width: 1.5
        border.color: toggle.checked ? MacBrand.cyan
                      : toggle.visualFocus ? MacBrand.cyan : Qt.rgba(1, 1, 1, 0.6)
        opacity: toggle.enabled ? 1 : 0.4

        Rectangle {
            objectName: toggle.objectName + "-knob"
            width: 16
            height: 16
            radius: 8
            y: (parent.height - height) / 2
            x: toggle.checked ? parent.width - width - 3 : 3
            color: toggle.checked ? MacBrand.navy : "#d5dae3"
            Behavior on x {
                enabled: !toggle.down
                NumberAnimation { duration: 120 }
            }
        }
    }

    FocusRing { control: toggle; controlRadius: 6; gap: 2 }

    contentItem: Label {
        leftPadding: toggle.indicator.width + toggle.spacing
        verticalAlignment: Text.AlignVCenter
        text: toggle.text
        font: toggle.font
        opacity: toggle.enabled ? 1 : 0.4
    }
}
