// One alert: a title, a message and up to two buttons. `shown` drives it; every way of closing it
// (a button, Escape) ends in dismissed(). Return presses the default button: the accept button,
// or, when accepting destroys something, the cancel button. The window's content is disabled
// while an alert is open (see Alerts.qml), not blocked by a modal popup, so the application menu
// stays usable.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

Dialog {
    id: dialog
    property bool shown: false
    property string message
    property string acceptText: "확인"
    property string cancelText: ""
    property bool destructive: false
    signal confirmed()
    signal cancelled()
    signal dismissed()

    anchors.centerIn: parent
    width: 300
    modal: false
    dim: true
    // As dark as a modal popup's shade, though the popup does not block the menu.
    T.Overlay.modeless: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    focus: true
    closePolicy: Popup.CloseOnEscape
    readonly property bool cancelIsDefault: destructive && cancelText !== ""
    // Opened and closed from `shown` (a binding on `visible` would break at the first close).
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    // Closed by the user (a button, Escape): tell the owner. Closed because `shown` went false:
    // the owner already knows.
    onClosed: if (shown) dismissed()
    // Every opening starts where the first one does, with no button focused: the dialog is a
    // focus scope and would otherwise hand the focus, without its ring, back to the button Tab
    // last reached, so that Space pressed it unseen.
    onAboutToShow: {
        cancelButton.focus = false;
        acceptButton.focus = false;
    }

    background: Rectangle {
        color: MacBrand.panel
        radius: 12
        border.color: Qt.rgba(1, 1, 1, 0.12)
    }
    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        font.bold: true
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        padding: 16
        bottomPadding: 4
    }
    contentItem: Label {
        objectName: dialog.objectName + "-message"
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: MacBrand.secondaryText
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: dialog.opened
        onActivated: (dialog.cancelIsDefault ? cancelButton : acceptButton).clicked()
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.preferredWidth: 8 }
        MacButton {
            id: cancelButton
            objectName: dialog.objectName + "-cancel"
            visible: dialog.cancelText !== ""
            Layout.fillWidth: true
            prominent: dialog.cancelIsDefault
            text: dialog.cancelText
            onClicked: {
                dialog.cancelled();
                dialog.close();
            }
        }
        MacButton {
            id: acceptButton
            objectName: dialog.objectName + "-accept"
            Layout.fillWidth: true
            prominent: !dialog.destructive
            destructive: dialog.destructive
            text: dialog.acceptText
            onClicked: {
                dialog.confirmed();
                dialog.close();
            }
        }
        Item { Layout.preferredWidth: 8 }
    }
}
