// A text field with a rounded border in the window's colours.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

TextField {
    id: field
    color: "white"
    placeholderTextColor: MacBrand.secondaryText
    selectionColor: MacBrand.cyan
    selectedTextColor: MacBrand.navy
    font.pixelSize: MacBrand.bodySize
    padding: 8
    background: Rectangle {
        radius: 6
        color: MacBrand.panel
        // Focus shows as a thicker cyan border, whether it came from the keyboard or a click.
        border.color: field.activeFocus ? MacBrand.cyan : Qt.rgba(1, 1, 1, 0.18)
        border.width: field.activeFocus ? 2 : 1
        opacity: field.enabled ? 1 : 0.5
    }
}
