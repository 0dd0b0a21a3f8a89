// Placeholder of a screen that is not built yet.
import QtQuick
import TeskMac

PlaceholderContent {
    objectName: "noticesScreen"
    required property MacOVView view
    caption: "공지"
}
