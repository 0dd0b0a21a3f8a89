// A scroll view that keeps the keyboard's place in view: the control that takes the focus inside
// it is scrolled wholly into sight. Up and Down move the focus to the control above or below, and
// the view follows it; the page, Home and End keys (and Up and Down past the first or last
// control) scroll, and a focus the scroll would leave out of view goes to the first control
// wholly in view (after End, the last one). Once the focused control is out of view (the wheel
// scrolled it away), Down goes on from the first control in view and Up from the last one. With `takesFocus` the area itself is a Tab stop, for content that holds none,
// such as a long text: there all these keys scroll.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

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

    // Brings any `item` of the content wholly into view (as much of it as fits, from its top).
    function revealBox(item) {
        if (!flickable || !item)
            return;
        const box = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height);
        let y = flickable.contentY;
        if (box.y + box.height + focusMargin > y + flickable.height)
            y = box.y + box.height + focusMargin - flickable.height;
        if (box.y - focusMargin < y)
            y = box.y - focusMargin;
        scrollTo(y);
    }

    // Brings `item` wholly into view where the member looks there: while `control` has the focus,
    // or while no control of the content has it. A control the keyboard took the focus to
    // meanwhile stays in view instead.
    function revealFor(item, control) {
        if (control.activeFocus || !holds(Window.activeFocusItem))
            revealBox(item);
    }

    // Scrolls `item` of the content to the view's top. Content that is still growing (a layout
    // places rows before the content's height follows) is waited for, until the focus or the
    // member moves on.
    property Item topItem: null
    function revealAtTop(item) {
        area.topItem = item;
        showTopItem();
    }
    function showTopItem() {
        if (!flickable || !area.topItem)
            return;
        const y = boxOf(area.topItem).y - focusMargin;
        scrollTo(y);
        if (y <= flickable.contentHeight - flickable.height)
            area.topItem = null;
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
        revealBox(item);
    }

    // The focused control of the content while it shows its ring: revealed again when the layout
    // moves it or the view's or content's height changes (a sheet's rows are placed only once it
    // shows).
    property T.Control ringed: null
    Window.onActiveFocusItemChanged: {
        const item = Window.activeFocusItem;
        const control = item as T.Control;
        area.ringed = control && control.visualFocus && holds(control) ? control : null;
        if (item !== area.topItem)
            area.topItem = null;
        reveal(item);
    }
    Connections {
        target: area.ringed
        function onYChanged() { area.reveal(area.ringed); }
        function onVisualFocusChanged() {
            if (area.ringed && !area.ringed.visualFocus)
                area.ringed = null;
        }
    }
    Connections {
        target: area.flickable
        function onContentHeightChanged() {
            if (area.topItem)
                area.showTopItem();
            else if (area.ringed)
                area.reveal(area.ringed);
        }
        function onMovementStarted() { area.topItem = null; }
        function onHeightChanged() {
            if (area.ringed)
                area.reveal(area.ringed);
        }
    }

    // Whether `item` is a control of this area's content that can take the focus.
    function holds(item) {
        if (!flickable || !item || !item.activeFocusOnTab || !item.visible || !item.enabled)
            return false;
        for (let inside = item.parent; inside; inside = inside.parent) {
            if (inside === flickable.contentItem)
                return true;
        }
        return false;
    }

    // `item`'s box in the content's coordinates.
    function boxOf(item) {
        return item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height);
    }

    // Whether `item` lies wholly in view, `margin` clear of the view's edges.
    function inView(item, margin) {
        const box = boxOf(item);
        return box.y >= flickable.contentY + margin - 0.5
            && box.y + box.height <= flickable.contentY + flickable.height - margin + 0.5;
    }

    // The next control of the content in Tab order after `from` (forward or back) that `accept`
    // takes, or null.
    function neighbour(from, forward, accept) {
        let item = from;
        for (let step = 0; step < 1000; ++step) {
            item = item.nextItemInFocusChain(forward);
            if (!item || item === from)
                return null;
            if (holds(item) && accept(item))
                return item;
        }
        return null;
    }

    // The topmost (or with `last` the bottommost) control of the content that lies wholly in
    // view, `margin` clear of its edges.
    function firstInView(from, margin, last) {
        let best = null;
        let item = from;
        for (let step = 0; step < 1000; ++step) {
            item = item.nextItemInFocusChain(true);
            if (!item)
                break;
            if (holds(item) && inView(item, margin)
                    && (!best || (last ? boxOf(item).y > boxOf(best).y : boxOf(item).y < boxOf(best).y)))
                best = item;
            if (item === from)
                break;
        }
        return best;
    }

    // Keeps the focused `control` in view after a scroll in `direction` (1 down, -1 up): when
    // the scroll took it out of view, the topmost control in view takes the focus; with none in
    // view, the nearest one beyond the view in the scroll's direction; failing that `control` is
    // scrolled back into view.
    function keepInView(control, direction, last) {
        if (inView(control, 0) && !last)
            return;
        // After End the view can go no further: the last control is as much in view as it gets.
        let target = last ? firstInView(control, 0, true)
                          : firstInView(control, focusMargin, false) ?? firstInView(control, 0, false);
        if (!target) {
            const top = flickable.contentY;
            target = neighbour(control, direction > 0,
                               item => direction > 0 ? boxOf(item).y >= top : boxOf(item).y < top);
        }
        if (target && target !== control)
            focusControl(target);
        else
            reveal(control);
    }

    // Gives `item` the focus with its ring (also when it has the focus already, without one) and
    // scrolls it into view when it lies in this area.
    function focusControl(item) {
        item.forceActiveFocus(Qt.TabFocusReason);
        const control = item as T.Control;
        if (control)
            control.focusReason = Qt.TabFocusReason;
        reveal(item);
    }

    Keys.onPressed: event => {
        area.topItem = null;
        if (!flickable)
            return;
        const page = Math.max(area.step, flickable.height - area.step);
        const y = flickable.contentY;
        const focused = Window.activeFocusItem;
        const control = holds(focused) ? focused : null;
        let direction = 0;
        if (control && (event.key === Qt.Key_Up || event.key === Qt.Key_Down)
                && !inView(control, 0)) {
            // Scrolled away: on from what the member sees.
            const seen = firstInView(control, 0, event.key === Qt.Key_Up);
            event.accepted = true;
            if (seen) {
                focusControl(seen);
                return;
            }
        }
        if (control && (event.key === Qt.Key_Up || event.key === Qt.Key_Down)) {
            // To the control above or below; past the first or last one the view scrolls on.
            const down = event.key === Qt.Key_Down;
            const here = boxOf(control);
            const next = neighbour(control, down, item => {
                const box = boxOf(item);
                return down ? box.y >= here.y + here.height / 2 : box.y + box.height <= here.y + here.height / 2;
            });
            event.accepted = true;
            if (next) {
                focusControl(next);
                return;
            }
        }
        switch (event.key) {
        case Qt.Key_Up: scrollTo(y - area.step); direction = -1; break;
        case Qt.Key_Down: scrollTo(y + area.step); direction = 1; break;
        case Qt.Key_PageUp: scrollTo(y - page); direction = -1; break;
        case Qt.Key_PageDown: scrollTo(y + page); direction = 1; break;
        case Qt.Key_Home: scrollTo(0); direction = -1; break;
        case Qt.Key_End: scrollTo(flickable.contentHeight); direction = 1; break;
        default: return;
        }
        event.accepted = true;
        if (control)
            keepInView(control, direction, event.key === Qt.Key_End);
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
