// Placeholder of a screen that is not built yet.
import QtQuick
import TeskMac

PlaceholderContent {
    objectName: "paymentScreen"
    required property MacOVView view
    caption: "결제"
}
