// An arc turning around the power button while connecting; clicks pass through it.
import QtQuick
import TeskMac
import QtQuick.Shapes

Shape {
    id: ring
    objectName: "connectingRing"
    width: 128
    height: 128
    property bool rotating: false

    ShapePath {
        strokeColor: "white"
        strokeWidth: 3
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.MiterJoin
        miterLimit: 10
        PathAngleArc {
            centerX: 64
            centerY: 64
            radiusX: 62.5
            radiusY: 62.5
            startAngle: -90
            sweepAngle: 360 * 0.24
        }
    }

    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: ring.rotating
    }
    Component.onCompleted: rotating = true
}
