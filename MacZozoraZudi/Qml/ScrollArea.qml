// A scroll view that keeps the keyboard's place in view: the control that takes the focus inside
// it is scrolled wholly into sight, and the arrow, page, Home and End keys that the focused
// control leaves unused scroll it. With `takesFocus` the area itself is a Tab stop, for content
// that holds none, such as a long text.
import QtQuick
import QtQuick.Controls.Basic

ScrollView {
    id: area
    // Room kept between a focused control and the view's edge: its ring lies outside it.
    property real focusMargin: 8
    property bool takesFocus: false
    readonly property Flickable flickable: contentItem as Flickable
    // What one arrow press scrolls.
    readonly property real step: 40

    activeFocusOnTab: takesFocus
    focusPolicy: takesFocus ? Qt.StrongFocus : Qt.NoFocus

    // Scrolls the view to `y`, kept within the content.
    function scrollTo(y) {
        if (!flickable)
            return;
        const most = Math.max(0, flickable.contentHeight - flickable.height);
        flickable.contentY = Math.max(0, Math.min(y, most));
    }

    // Brings `item` wholly into view when it is a control in this area's content (not a focus
    // scope that holds the focus while none of its controls has it).
    function reveal(item) {
        if (!flickable || !item || !item.activeFocusOnTab)
            return;
        let inside = item.parent;
        while (inside && inside !== flickable.contentItem)
            inside = inside.parent;
        if (!inside)
            return;
        const box = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height);
        let y = flickable.contentY;
        if (box.y + box.height + focusMargin > y + flickable.height)
            y = box.y + box.height + focusMargin - flickable.height;
        if (box.y - focusMargin < y)
            y = box.y - focusMargin;
        scrollTo(y);
    }

    Window.onActiveFocusItemChanged: reveal(Window.activeFocusItem)

    Keys.onPressed: event => {
        if (!flickable)
            return;
        const page = Math.max(area.step, flickable.height - area.step);
        const y = flickable.contentY;
        switch (event.key) {
        case Qt.Key_Up: scrollTo(y - area.step); break;
        case Qt.Key_Down: scrollTo(y + area.step); break;
        case Qt.Key_PageUp: scrollTo(y - page); break;
        case Qt.Key_PageDown: scrollTo(y + page); break;
        case Qt.Key_Home: scrollTo(0); break;
        case Qt.Key_End: scrollTo(flickable.contentHeight); break;
        default: return;
        }
        event.accepted = true;
    }

    // The ring as the background, drawn `ringGap` outside the area: a child would scroll with the
    // content.
    readonly property real ringGap: takesFocus ? 3 : 0
    topInset: -ringGap
    bottomInset: -ringGap
    leftInset: -ringGap
    rightInset: -ringGap
    background: FocusRing {
        anchors.fill: undefined
        anchors.margins: 0
        control: area
        controlRadius: 6
        gap: 0
        visible: area.takesFocus && area.visualFocus
    }
}
