// One registered device of a refused login, with its revoke button; while the revocation started
// from it runs, its progress beside the button, and its failure under the row after.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: row
    required property MacRow modelData
    spacing: 10

    // Brings the row with its progress or its failure into view as they show, only while the
    // member looks there (its button has the focus, or no control has).
    readonly property bool showing: modelData.held || modelData.note !== ""
    onShowingChanged: if (showing) revealTimer.restart()
    Component.onCompleted: if (showing) revealTimer.restart()
    Timer {
        id: revealTimer
        interval: 0
        onTriggered: {
            for (let inside = row.parent; inside; inside = inside.parent) {
                const area = inside as ScrollArea;
                if (area) {
                    area.revealFor(row, revoke);
                    return;
                }
            }
        }
    }

    Rectangle {
        objectName: "device-" + row.modelData.key
        Layout.fillWidth: true
        implicitHeight: content.implicitHeight + 24
        radius: 12
        color: Qt.rgba(17 / 255, 36 / 255, 59 / 255, 1)

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 12
            ColumnLayout {
                spacing: 4
                Label {
                    text: row.modelData.title
                    textFormat: Text.PlainText
                    font.weight: Font.DemiBold
                }
                Label {
                    text: row.modelData.detail
                    textFormat: Text.PlainText
                    font.pixelSize: MacBrand.captionSize
                    color: MacBrand.secondaryText
                }
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                padding: 0  // the whole box is the indicator
                objectName: "device-busy-" + row.modelData.key
                visible: row.modelData.held
                running: visible
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            MacButton {
                id: revoke
                objectName: "device-revoke-" + row.modelData.key
                text: "삭제"
                // While its revocation runs it keeps the focus, drawn as disabled.
                enabled: row.modelData.enabled
                inert: row.modelData.held
                onClicked: row.modelData.activate()
            }
        }
    }

    Label {
        objectName: "device-error-" + row.modelData.key
        visible: row.modelData.note !== ""
        Layout.fillWidth: true
        text: row.modelData.note
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: MacBrand.warning
        font.pixelSize: MacBrand.footnoteSize
    }
}
