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
    // Whether the last page asked for by "더 보기" failed: its error stands by the button, where
    // the member looks, until the next load.
    property bool moreFailed: false
    readonly property bool loading: model.isLoadingNotices
    readonly property bool loadingMore: loading && rowsBeforeMore >= 0
    onLoadingChanged: {
        if (loading) {
            if (rowsBeforeMore < 0)
                moreFailed = false;
            return;
        }
        if (rowsBeforeMore < 0)
            return;
        moreFailed = model.noticeError !== "";
        // Once the rows of the page are made.
        afterPage.restart();
    }
    onLoadingMoreChanged: if (loadingMore) more.revealLater()
    onMoreFailedChanged: if (moreFailed) more.revealLater()
    Timer {
        id: afterPage
        interval: 0
        onTriggered: screen.focusFirstNewRow()
    }
    // Once the next page is in, the first new row takes the focus, with its ring, where the
    // member goes on reading (the view follows the focus), if the focus is still on "더 보기":
    // wherever the member took it meanwhile, it stays. Without new rows it stays put.
    function focusFirstNewRow() {
        const first = screen.rowsBeforeMore;
        screen.rowsBeforeMore = -1;
        if (first < 0 || first >= rows.count || !moreButton.activeFocus)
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
        if (row.visible && row.enabled && moreButton.activeFocus) {
            row.forceActiveFocus(Qt.TabFocusReason);
            row.focusReason = Qt.TabFocusReason;
            // At the view's top, the new page below it, whether or not the view had followed
            // "더 보기" down as the rows came in.
            const area = screen.scrollArea();
            if (area)
                area.revealAtTop(row);
        }
    }
    // The scroll area that holds the screen, or null.
    function scrollArea(): ScrollArea {
        for (let inside = screen.parent; inside; inside = inside.parent) {
            const area = inside as ScrollArea;
            if (area)
                return area;
        }
        return null;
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

    // The first page's or a refresh's progress and failure; a next page's show by "더 보기".
    BusyIndicator {
        padding: 0  // the whole box is the indicator
        objectName: "noticesLoading"
        visible: screen.loading && !screen.loadingMore
        running: visible
        Layout.preferredWidth: 24
        Layout.preferredHeight: 24
    }

    Label {
        objectName: "noticesError"
        visible: screen.model.noticeError !== "" && !screen.moreFailed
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

    // "더 보기" with the progress and the failure of the page it asked for beside and below it,
    // brought into view as they show (the page's failure leaves the button for another try).
    ColumnLayout {
        id: more
        Layout.fillWidth: true
        visible: screen.model.hasMore
        spacing: 10

        // Laid out anew as the progress or the error shows: in view again then.
        onHeightChanged: if (screen.loadingMore || screen.moreFailed) revealLater()
        function revealLater() {
            revealTimer.restart();
        }
        // Once the layout has placed what just showed.
        Timer {
            id: revealTimer
            interval: 0
            onTriggered: more.reveal()
        }
        function reveal() {
            const area = screen.scrollArea();
            if (area)
                area.revealBox(more);
        }

        RowLayout {
            spacing: 12
            MacButton {
                id: moreButton
                objectName: "noticesMore"
                // While the page it asked for loads it keeps the focus, so the member's place
                // stays; a press then does nothing.
                enabled: !screen.loading || screen.loadingMore
                text: "더 보기"
                onClicked: {
                    if (screen.loading)
                        return;
                    screen.rowsBeforeMore = rows.count;
                    screen.view.member.moreNotices();
                }
            }
            BusyIndicator {
                padding: 0  // the whole box is the indicator
                objectName: "noticesMoreLoading"
                visible: screen.loadingMore
                running: visible
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
        }

        Label {
            objectName: "noticesMoreError"
            visible: screen.moreFailed && screen.model.noticeError !== ""
            Layout.fillWidth: true
            text: screen.model.noticeError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: MacBrand.warning
        }
    }
}
