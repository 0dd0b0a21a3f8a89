// Placeholder of a screen that is not built yet.
import QtQuick
import TeskMac

PlaceholderContent {
    objectName: "homeScreen"
    required property MacOVView view
    caption: "홈"
}
