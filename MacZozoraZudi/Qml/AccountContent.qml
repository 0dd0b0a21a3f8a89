// Placeholder of a screen that is not built yet.
import QtQuick
import TeskMac

PlaceholderContent {
    objectName: "accountScreen"
    required property MacOVView view
    caption: "계정"
}
