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
    // From its press until its page has handed the focus on, "더 보기" stays shown, inert, also
    // when that page was the last: hidden while it has the focus, the focus would fall to the
    // screen's top.
    readonly property bool moreHeld: rowsBeforeMore >= 0 || awaitedName !== ""
    // Whether "더 보기" is the member's place: it has the focus, or had it when an alert or the
    // menu took the focus out of the window's content.
    property bool placeOnMore: false
    Window.onActiveFocusItemChanged: {
        const item = Window.activeFocusItem;
        if (!item || !item.activeFocusOnTab)
            return;
        if (item === moreButton)
            screen.placeOnMore = true;
        else if (screen.inContent(item))
            screen.placeOnMore = false;
    }
    // Whether `item` lies in the window's content (not in an alert, a sheet or the menu).
    function inContent(item) {
        const area = screen.scrollArea();
        const content = area ? area.parent : screen;
        for (let inside = item; inside; inside = inside.parent) {
            if (inside === content)
                return true;
        }
        return false;
    }
    onLoadingChanged: {
        if (loading) {
            if (rowsBeforeMore < 0)
                moreFailed = false;
            // A refresh or another page: the list the row was awaited in is going.
            awaitedName = "";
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
    // member goes on reading (the view follows the focus), if "더 보기" is still the member's
    // place, also when an alert came over it meanwhile (the row takes the focus once the alert
    // has gone): wherever the member took the focus meanwhile, it stays. Without new rows it
    // stays on "더 보기", or, when that has gone with the last page, goes to the last row.
    function focusFirstNewRow() {
        const first = screen.rowsBeforeMore;
        if (first < 0)
            return;
        const target = first < rows.count ? first
                                          : !screen.model.hasMore && !screen.moreFailed ? rows.count - 1 : -1;
        const row = target >= 0 && screen.placeOnMore ? rows.itemAt(target) : null;
        if (row && row.visible)
            screen.awaitedName = row.objectName;
        screen.rowsBeforeMore = -1;
        focusAwaitedRow();
    }
    // The row to take the focus, by name (the rows are made anew on every change of the model),
    // until the column has placed it and the window's content takes input. A row not placed yet
    // lies at the column's top, the title's place: focused there, the view would scroll up to it
    // and then down again from the top, and so come to rest elsewhere than where the member was
    // reading.
    property string awaitedName
    // The awaited row as made now, watched until it is placed.
    property Item awaitedRow: null
    function focusAwaitedRow() {
        let row = null;
        for (let i = 0; i < rows.count && !row; ++i) {
            const item = rows.itemAt(i);
            if (item && item.objectName === screen.awaitedName)
                row = item as NoticeRow;
        }
        // Not made yet: its making is watched for.
        screen.awaitedRow = row;
        if (!row || row.y <= 0 || !screen.enabled)
            return;
        screen.awaitedName = "";
        screen.awaitedRow = null;
        if (row.visible && row.enabled && screen.placeOnMore) {
            row.forceActiveFocus(Qt.TabFocusReason);
            row.focusReason = Qt.TabFocusReason;
            // At the view's top, the new page below it, whether or not the view had followed
            // "더 보기" down as the rows came in.
            const area = screen.scrollArea();
            if (area)
                area.revealAtTop(row);
        }
    }
    // An alert that came over the page's arrival has gone: the focus it hands back to "더 보기"
    // goes on to the awaited row, once the alert has finished closing.
    onEnabledChanged: if (enabled && awaitedName !== "") awaitAgain.restart()
    Timer {
        id: awaitAgain
        interval: 0
        onTriggered: screen.focusAwaitedRow()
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
        onItemAdded: (index, item) => {
            if (screen.awaitedName !== "" && item.objectName === screen.awaitedName)
                screen.awaitedRow = item;
        }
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
        visible: screen.model.hasMore || screen.moreHeld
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
        // Only while "더 보기" is where the member looks: a row the keyboard went to meanwhile
        // stays in view.
        function reveal() {
            const area = screen.scrollArea();
            if (area)
                area.revealFor(more, moreButton);
        }

        RowLayout {
            spacing: 12
            MacButton {
                id: moreButton
                objectName: "noticesMore"
                // While the page it asked for loads it keeps the focus, so the member's place
                // stays, drawn as disabled; a press then does nothing.
                enabled: !screen.loading || screen.moreHeld
                inert: screen.moreHeld
                text: "더 보기"
                Accessible.name: text
                Accessible.description: screen.moreHeld ? "불러오는 중"
                                        : screen.moreFailed ? screen.model.noticeError : ""
                onActiveFocusChanged: if (activeFocus && screen.awaitedName !== "") awaitAgain.restart()
                onClicked: {
                    if (screen.loading || screen.moreHeld)
                        return;
                    screen.rowsBeforeMore = rows.count;
                    screen.view.member.moreNotices();
                }
            }
            BusyIndicator {
                padding: 0  // the whole box is the indicator
                objectName: "noticesMoreLoading"
                Accessible.name: "공지 불러오는 중"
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
