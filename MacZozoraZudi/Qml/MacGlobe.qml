// The globe behind the power button: seven ellipses (MacOVView.globePath), stroked thin.
import QtQuick
import TeskMac
import QtQuick.Shapes

Shape {
    id: globe
    property string outline
    ShapePath {
        strokeColor: Qt.rgba(MacBrand.cyan.r, MacBrand.cyan.g, MacBrand.cyan.b, 0.22)
        strokeWidth: 0.8
        fillColor: "transparent"
        PathSvg { path: globe.outline }
    }
}
