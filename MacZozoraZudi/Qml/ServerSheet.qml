// The server sheet: central automatic selection or one of the account's servers.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

Popup {
    id: sheet
    objectName: "serverSheet"
    required property MacOVView view
    readonly property MacMemberScreens member: view.member
    readonly property bool shown: view.showServers

    anchors.centerIn: parent
    width: 340
    height: 340
    padding: 22
    // Not modal, so the application menu stays usable; the content below is disabled instead.
    modal: false
    dim: true
    // As dark as a modal popup's shade, though the popup does not block the menu.
    T.Overlay.modeless: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    // Escape closes the sheet only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    onClosed: view.closeServers()
    // Every opening starts alike, whatever the last one left: the chosen row (else the first
    // one) in view, with the focus and its ring, so the arrow keys go on from the choice; while
    // the rows are disabled (a connection exists) the focus is on "닫기".
    onAboutToShow: list.scrollTo(0)
    // Once the opening has run its course: the popup hands its focus around until then.
    onOpened: afterOpening.restart()
    Timer {
        id: afterOpening
        interval: 0
        onTriggered: sheet.focusChosen()
    }
    function focusChosen() {
        if (!sheet.opened)
            return;
        const chosen = sheet.chosenRow();
        if (chosen && chosen.enabled) {
            list.focusControl(chosen);
        } else {
            list.focusControl(closeButton);
            if (chosen)
                list.reveal(chosen);
        }
    }

    // The row of the current choice, else the first row, or null without rows.
    function chosenRow(): Item {
        if (automatic.visible && sheet.member.automaticChecked)
            return automatic;
        for (let i = 0; i < servers.count; ++i) {
            const row = servers.itemAt(i) as ServerRow;
            if (row && row.modelData.selected)
                return row;
        }
        if (automatic.visible)
            return automatic;
        return servers.count > 0 ? servers.itemAt(0) : null;
    }

    background: Rectangle { color: MacBrand.navy; radius: 12; border.color: Qt.rgba(1, 1, 1, 0.12) }

    // An alert over the sheet disables it (see Alerts.qml); once it closes, the control the
    // member left has the focus again, with its ring.
    FocusKeeper {
        scope: sheet.contentItem
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 18

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "serverSheetTitle"
                text: "서버 선택"
                font.pixelSize: MacBrand.title2Size
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            MacButton {
                id: closeButton
                objectName: "serverSheetClose"
                text: "닫기"
                onClicked: sheet.close()
            }
        }

        ScrollArea {
            id: list
            objectName: "serverSheetScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            ColumnLayout {
                id: column
                width: sheet.availableWidth - 14
                spacing: 10

                AbstractButton {
                    id: automatic
                    objectName: "server-automatic"
                    visible: sheet.view.model.centralSelectionAvailable
                    Layout.fillWidth: true
                    enabled: sheet.member.rowsEnabled
                    implicitHeight: 48
                    onClicked: sheet.member.chooseAutomatic()
                    FocusRing { control: automatic; controlRadius: 13; gap: -3 }
                    contentItem: Item {
                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 16
                            Label {
                                text: "원터치 자동연결"
                                opacity: automatic.enabled ? 1 : 0.5
                            }
                            Item { Layout.fillWidth: true }
                            Icon {
                                objectName: "server-automatic-check"
                                visible: sheet.member.automaticChecked
                                path: MacBrand.checkmarkIcon
                                size: 14
                            }
                        }
                    }
                }

                Repeater {
                    id: servers
                    model: sheet.member.serverRows
                    delegate: ServerRow { Layout.fillWidth: true }
                }
            }
        }

        Label {
            objectName: "serverSheetError"
            visible: sheet.view.selectionError !== ""
            Layout.fillWidth: true
            text: sheet.view.selectionError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: MacBrand.footnoteSize
            color: MacBrand.warning
        }
    }
}
