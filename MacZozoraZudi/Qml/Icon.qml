// A line icon drawn from SVG path data on a 24 x 24 grid (MacBrand's *Icon texts).
// A picture, not a shape item: under the software scene graph a shape paints past the clip of the
// scroll area that holds it, over the menu and tab bars.
import QtQuick

Item {
    id: icon
    property string path
    property color color: "white"
    property real size: 18

    implicitWidth: size
    implicitHeight: size

    // The path is scaled to the size, its 2 px line is not.
    Image {
        anchors.fill: parent
        // Drawn at the screen's own pixels: a data address is not scaled for the screen by itself.
        sourceSize.width: Math.ceil(icon.size * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(icon.size * Screen.devicePixelRatio)
        source: "data:image/svg+xml;base64," + Qt.btoa(
            '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
            + '<path d="' + icon.path + '" fill="none" stroke="rgb('
            + Math.round(icon.color.r * 255) + ',' + Math.round(icon.color.g * 255) + ','
            + Math.round(icon.color.b * 255) + ')" stroke-opacity="' + icon.color.a
            + '" stroke-width="' + 2 * 24 / icon.size + '" stroke-linecap="round" stroke-linejoin="round"/></svg>')
    }
}
