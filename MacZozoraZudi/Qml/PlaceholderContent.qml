// Stands for a screen that is not built yet.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Label {
    property string caption
    text: caption
    textFormat: Text.PlainText
    font.pixelSize: MacBrand.title2Size
    font.bold: true
}
