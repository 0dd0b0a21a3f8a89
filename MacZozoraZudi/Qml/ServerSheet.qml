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

    background: Rectangle { color: MacBrand.navy; radius: 12; border.color: Qt.rgba(1, 1, 1, 0.12) }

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
                objectName: "serverSheetClose"
                text: "닫기"
                onClicked: sheet.close()
            }
        }

        ScrollArea {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            ColumnLayout {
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
