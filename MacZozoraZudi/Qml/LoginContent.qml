// Placeholder of a screen that is not built yet.
import QtQuick
import TeskMac

PlaceholderContent {
    objectName: "loginScreen"
    required property MacOVView view
    caption: "로그인"
}
