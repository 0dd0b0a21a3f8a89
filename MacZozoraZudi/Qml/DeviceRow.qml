// One registered device of a refused login, with its revoke button; while the revocation started
// from it runs, its progress beside the button, and its failure under the row after. The list
// hands each place its row anew as the row changes (held, failed), so the button, and the focus
// on it, stay where they are.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: row
    required property MacRow device
    spacing: 10

    // Brings the button with its progress, or down to its failure, into view as they show and as
    // the row grows or moves meanwhile, only while the member looks there (its button has the
    // focus, or no control has).
    readonly property bool showing: device.held || device.note !== ""
    readonly property string note: device.note
    onShowingChanged: if (showing) revealTimer.restart()
    onNoteChanged: if (showing) revealTimer.restart()
    onHeightChanged: if (showing) revealTimer.restart()
    onYChanged: if (showing) revealTimer.restart()
    Component.onCompleted: if (showing) revealTimer.restart()
    // The device as a screen reader names it: its platform and registration number, which tell
    // two devices of one platform apart.
    readonly property string deviceName: device.title + " " + device.detail
    // Once the layout has placed what just showed.
    Timer {
        id: revealTimer
        interval: 0
        onTriggered: {
            for (let inside = row.parent; inside; inside = inside.parent) {
                const area = inside as ScrollArea;
                if (area) {
                    // The button with its progress beside it, or down to the failure under it.
                    area.revealFor(row.device.note !== "" ? failure : revoke, revoke);
                    area.revealFor(revoke, revoke);
                    return;
                }
            }
        }
    }

    Rectangle {
        objectName: "device-" + row.device.key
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
                    text: row.device.title
                    textFormat: Text.PlainText
                    font.weight: Font.DemiBold
                }
                Label {
                    text: row.device.detail
                    textFormat: Text.PlainText
                    font.pixelSize: MacBrand.captionSize
                    color: MacBrand.secondaryText
                }
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                padding: 0  // the whole box is the indicator
                objectName: "device-busy-" + row.device.key
                Accessible.name: row.deviceName + " 삭제 중"
                visible: row.device.held
                running: visible
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            MacButton {
                id: revoke
                objectName: "device-revoke-" + row.device.key
                text: "삭제"
                Accessible.name: row.deviceName + " 삭제"
                // What a screen reader says of it beside its name: that its revocation runs, or how
                // it ended, as the row shows under it.
                Accessible.description: row.device.held ? "삭제 중" : row.device.note
                // While its revocation runs it keeps the focus, drawn as disabled.
                enabled: row.device.enabled
                inert: row.device.held
                onClicked: row.device.activate()
            }
        }
    }

    Label {
        id: failure
        objectName: "device-error-" + row.device.key
        visible: row.device.note !== ""
        Layout.fillWidth: true
        text: row.device.note
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: MacBrand.warning
        font.pixelSize: MacBrand.footnoteSize
    }
}
