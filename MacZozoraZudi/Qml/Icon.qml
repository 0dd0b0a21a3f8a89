// A line icon drawn from SVG path data on a 24 x 24 grid (MacBrand's *Icon texts).
import QtQuick
import TeskMac
import QtQuick.Shapes

Shape {
    id: icon
    property string path
    property color color: "white"
    property real size: 18

    implicitWidth: size
    implicitHeight: size

    ShapePath {
        strokeColor: icon.color
        strokeWidth: 2
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        scale: Qt.size(icon.size / 24, icon.size / 24)
        PathSvg { path: icon.path }
    }
}
