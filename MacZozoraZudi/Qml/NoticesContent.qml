// The notices screen: refresh, the list (a row opens the notice sheet), errors and paging.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "noticesScreen"
    required property MacOVView view
    readonly property ModelAdapter model: view.model

    spacing: 18

    // The rows listed when "더 보기" was pressed; -1 while no next page is awaited.
    property int rowsBeforeMore: -1
    // Once the next page is in, the first new row takes the focus, with its ring, where the
    // member goes on reading (the view follows the focus); without new rows it stays put.
    readonly property bool loading: model.isLoadingNotices
    // Once the rows of the page are made.
    onLoadingChanged: if (!loading && rowsBeforeMore >= 0) afterPage.restart()
    Timer {
        id: afterPage
        interval: 0
        onTriggered: screen.focusFirstNewRow()
    }
    function focusFirstNewRow() {
        const first = screen.rowsBeforeMore;
        screen.rowsBeforeMore = -1;
        if (first < 0 || first >= rows.count)
            return;
        const row = rows.itemAt(first);
        if (row && row.visible && row.enabled) {
            screen.awaitedRow = row;
            focusAwaitedRow();
        }
    }
    // The first new row until the column has placed it. A row not placed yet lies at the
    // column's top, the title's place: focused there, the view would scroll up to it and then
    // down again from the top, and so come to rest elsewhere than where the member was reading.
    property Item awaitedRow: null
    function focusAwaitedRow() {
        const row = screen.awaitedRow as NoticeRow;
        if (!row || row.y <= 0)
            return;
        screen.awaitedRow = null;
        if (row.visible && row.enabled) {
            row.forceActiveFocus(Qt.TabFocusReason);
            row.focusReason = Qt.TabFocusReason;
        }
    }
    Connections {
        target: screen.awaitedRow
        function onYChanged() { screen.focusAwaitedRow(); }
    }

    RowLayout {
        Layout.fillWidth: true
        Label {
            text: "알림"
            font.pixelSize: MacBrand.title2Size
            font.bold: true
        }
        Item { Layout.fillWidth: true }
        AbstractButton {
            id: refresh
            objectName: "noticesRefresh"
            implicitWidth: 28
            implicitHeight: 28
            enabled: !screen.model.isLoadingNotices
            Accessible.name: "공지 새로고침"
            onClicked: screen.view.member.refreshNotices()
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    path: MacBrand.arrowClockwiseIcon
                    opacity: parent.enabled ? 1 : 0.4
                }
            }
            FocusRing { control: refresh; controlRadius: 6; gap: 0 }
        }
    }

    BusyIndicator {
        padding: 0  // the whole box is the indicator
        objectName: "noticesLoading"
        visible: screen.model.isLoadingNotices
        running: visible
        Layout.preferredWidth: 24
        Layout.preferredHeight: 24
    }

    Label {
        objectName: "noticesError"
        visible: screen.model.noticeError !== ""
        Layout.fillWidth: true
        text: screen.model.noticeError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: MacBrand.warning
    }

    Repeater {
        id: rows
        model: screen.view.member.noticeRows
        delegate: NoticeRow { Layout.fillWidth: true }
    }

    Label {
        objectName: "noticesEmpty"
        visible: !screen.model.isLoadingNotices && screen.model.notices.length === 0
                 && screen.model.noticeError === ""
        text: "등록된 공지가 없습니다."
        color: MacBrand.secondaryText
    }

    MacButton {
        objectName: "noticesMore"
        visible: screen.model.hasMore
        enabled: !screen.model.isLoadingNotices
        text: "더 보기"
        onClicked: {
            screen.rowsBeforeMore = rows.count;
            screen.view.member.moreNotices();
        }
    }
}
