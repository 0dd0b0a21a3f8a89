// One notice in a sheet: its title and its content as selectable plain text, scrolling together,
// and a close button.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

Popup {
    id: sheet
    objectName: "noticeSheet"
    required property MacOVView view
    readonly property var notice: view.selectedNotice
    readonly property bool shown: notice !== undefined && notice !== null

    anchors.centerIn: parent
    width: 340
    height: 430
    padding: 24
    // Not modal, so the application menu stays usable; the content below is disabled instead.
    modal: false
    dim: true
    // As dark as a modal popup's shade, though the popup does not block the menu.
    T.Overlay.modeless: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    // Escape closes the sheet only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    onClosed: view.closeNotice()
    // Every opening starts at the top of its notice with the body focused and ringed, whatever
    // the last notice was left at (scrolled to its end, the focus on "닫기").
    onAboutToShow: scroller.scrollTo(0)
    // Once the opening has run its course: the popup hands its focus around until then.
    onOpened: afterOpening.restart()
    Timer {
        id: afterOpening
        interval: 0
        onTriggered: sheet.focusBody()
    }
    function focusBody() {
        if (!sheet.opened)
            return;
        scroller.scrollTo(0);
        scroller.focusControl(scroller);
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

        // The title scrolls with the content: a title at the model's length would otherwise
        // leave the content a strip of a few lines.
        // A Tab stop with the focus when the sheet opens, so the keys scroll a long notice.
        ScrollArea {
            id: scroller
            objectName: "noticeSheetScroll"
            takesFocus: true
            focus: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Room between the text and the ring drawn around the body.
            padding: 6
            contentWidth: availableWidth
            contentHeight: body.implicitHeight
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            ColumnLayout {
                id: body
                width: scroller.availableWidth - 12
                spacing: 18

                Label {
                    objectName: "noticeSheetTitle"
                    Layout.fillWidth: true
                    text: sheet.shown ? sheet.notice.title : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: MacBrand.title2Size
                    font.bold: true
                }
                TextEdit {
                    objectName: "noticeSheetContent"
                    Layout.fillWidth: true
                    text: sheet.shown ? sheet.notice.content : ""
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: "white"
                    selectionColor: MacBrand.cyan
                    font.family: MacBrand.fontFamily
                    font.pixelSize: MacBrand.bodySize
                }
            }
        }

        MacButton {
            objectName: "noticeSheetClose"
            text: "닫기"
            onClicked: sheet.close()
        }
    }
}
