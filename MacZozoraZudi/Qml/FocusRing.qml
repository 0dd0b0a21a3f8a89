// The keyboard focus ring of a control: a 2 px line around it, `gap` outside its edge (inside
// for a negative gap, where the control has no room around it), shown only while the control
// has focus from the keyboard.
import QtQuick
import TeskMac
import QtQuick.Templates as T

Rectangle {
    required property T.Control control
    // The control's own corner radius; the ring follows it at its distance.
    property real controlRadius: 6
    property real gap: 3
    property color lineColor: MacBrand.cyan

    anchors.fill: parent
    anchors.margins: -gap
    z: 10
    radius: Math.max(0, controlRadius + gap)
    color: "transparent"
    border.width: 2
    border.color: lineColor
    visible: control.visualFocus
}
