// Keeps the keyboard's place in `scope`: the control that last had the focus there gets it back,
// with the ring it had, when `scope` is enabled again (an alert, a sheet or the removal cover
// goes away) and when the control itself is enabled again after a state change disabled it,
// unless another control took the focus meanwhile. When a control the keyboard reached is gone
// for good (its row removed, itself hidden) while its screen stays, the focus goes to the nearest
// remaining control: the next row of its list, else the previous one, else the screen's first
// control. The rows of one list are named alike: "<list>-<key>", the key without "-". A control
// the keyboard reached that stays shown but disabled once nothing the member started is running
// (`busy` is false) is no place for the focus either: it goes to the next enabled control of the
// screen, else the previous one. While `busy`, the focus waits for the control to be enabled again.
import QtQuick
import QtQuick.Templates as T

Item {
    id: keeper
    required property Item scope
    // The last Tab stop in `scope` that had the focus, and why it got it.
    property Item last: null
    property int lastReason: Qt.OtherFocusReason
    // Its name: a row made anew by its model is found again by it.
    property string lastName
    // What holds the current screen, whose first control is the last resort.
    property Loader screen: null
    // Whether something the member started (a login, a stop, a page) still runs: the controls it
    // disabled come back then.
    property bool busy: false
    // The screen `last` was on, the names of the rows of its list in order, and its place there.
    property Item lastScreen: null
    property var lastMates: []
    property int lastMateIndex: -1

    function holds(item) {
        for (let inside = item; inside; inside = inside.parent) {
            if (inside === keeper.scope)
                return true;
        }
        return false;
    }

    function named(item, name) {
        if (item.objectName === name && item.activeFocusOnTab)
            return item;
        for (let i = 0; i < item.children.length; ++i) {
            const found = named(item.children[i], name);
            if (found)
                return found;
        }
        return null;
    }

    // The list part of a row's name ("device-revoke-" of "device-revoke-5"), or "".
    function listOf(name) {
        const end = name.lastIndexOf("-");
        return end > 0 ? name.substring(0, end + 1) : "";
    }

    // The names of the Tab stops under `item` whose names begin with `prefix`, in the order of the
    // item tree, which is a list's order (positions may not be laid out yet).
    function rowsOf(item, prefix) {
        const found = [];
        const visit = inside => {
            if (inside.objectName.startsWith(prefix) && inside.activeFocusOnTab && inside.visible)
                found.push(inside);
            for (let i = 0; i < inside.children.length; ++i)
                visit(inside.children[i]);
        };
        visit(item);
        return found.map(row => row.objectName);
    }

    function usable(item) {
        return item !== null && item.visible && item.enabled;
    }

    // The nearest remaining control to the lost `last`, or null when its screen went too.
    function nearest() {
        if (!keeper.screen || !keeper.screen.item || keeper.lastScreen !== keeper.screen.item)
            return null;
        const mates = keeper.lastMates;
        for (let i = keeper.lastMateIndex + 1; i < mates.length; ++i) {
            const row = named(keeper.scope, mates[i]);
            if (row && usable(row))
                return row;
        }
        for (let i = keeper.lastMateIndex - 1; i >= 0; --i) {
            const row = named(keeper.scope, mates[i]);
            if (row && usable(row))
                return row;
        }
        const first = keeper.screen.item.nextItemInFocusChain(true);
        for (let inside = first; inside; inside = inside.parent) {
            if (inside === keeper.screen.item)
                return usable(first) ? first : null;
        }
        return null;
    }

    // The enabled control next to the disabled `item` in Tab order within the current screen (the
    // next one, else the previous one), or null.
    function enabledNeighbour(item) {
        const home = keeper.screen ? keeper.screen.item : null;
        if (!home || !holds(item))
            return null;
        for (const forward of [true, false]) {
            const next = item.nextItemInFocusChain(forward);
            if (!next || next === item || !usable(next))
                continue;
            for (let inside = next; inside; inside = inside.parent) {
                if (inside === home)
                    return next;
            }
        }
        return null;
    }

    // Whether `reason` is the keyboard's (the control shows its ring).
    function byKeyboard(reason) {
        return reason === Qt.TabFocusReason || reason === Qt.BacktabFocusReason
            || reason === Qt.ShortcutFocusReason;
    }

    // Gives `last` the focus back; unless `always`, only when no other control has it. A `last`
    // the keyboard reached and that is gone for good hands it to the nearest remaining control.
    function restore(always) {
        if (!keeper.last && keeper.lastName !== "")
            keeper.last = named(keeper.scope, keeper.lastName);
        const current = Window.activeFocusItem;
        const free = always || !current || !current.activeFocusOnTab || current === keeper.last;
        if ((!keeper.last || !keeper.last.visible) && keeper.lastName !== "" && free
                && byKeyboard(keeper.lastReason)) {
            const next = nearest();
            if (next) {
                next.forceActiveFocus(keeper.lastReason);
                const control = next as T.Control;
                if (control)
                    control.focusReason = keeper.lastReason;
            }
            return;
        }
        const item = keeper.last;
        if (item && item.visible && !item.enabled && keeper.scope.enabled && !keeper.busy && free
                && byKeyboard(keeper.lastReason)) {
            const next = enabledNeighbour(item);
            if (next) {
                next.forceActiveFocus(keeper.lastReason);
                const control = next as T.Control;
                if (control)
                    control.focusReason = keeper.lastReason;
            }
            return;
        }
        if (!item || !item.visible || !item.enabled)
            return;
        if (!always && current && current !== item && current.activeFocusOnTab)
            return;
        const reason = keeper.lastReason;
        item.forceActiveFocus(reason);
        // Qt may already have handed the focus back without a reason, which hides the ring.
        const control = item as T.Control;
        if (control)
            control.focusReason = reason;
    }

    Window.onActiveFocusItemChanged: {
        const item = Window.activeFocusItem;
        if (!item || !item.activeFocusOnTab || !holds(item))
            return;
        const control = item as T.Control;
        const reason = control ? control.focusReason : Qt.OtherFocusReason;
        // Handed back without a reason of its own (re-enabled, a popup closing): the reason it
        // had stays.
        if (item === keeper.last && (reason === Qt.OtherFocusReason || reason === Qt.PopupFocusReason))
            return;
        keeper.last = item;
        keeper.lastReason = reason;
        keeper.lastName = item.objectName;
        keeper.lastScreen = keeper.screen ? keeper.screen.item : null;
        const list = listOf(item.objectName);
        keeper.lastMates = list !== "" ? rowsOf(keeper.scope, list) : [item.objectName];
        keeper.lastMateIndex = keeper.lastMates.indexOf(item.objectName);
    }

    // A reason given to `last` while it has the focus already (a sheet rings its first control
    // once its opening has run) is the one it gets back.
    Connections {
        target: keeper.last as T.Control
        ignoreUnknownSignals: true
        function onFocusReasonChanged() {
            const item = keeper.last;
            if (item === null || !item.activeFocus)
                return;
            const reason = (item as T.Control).focusReason;
            if (reason !== Qt.OtherFocusReason && reason !== Qt.PopupFocusReason)
                keeper.lastReason = reason;
        }
    }

    // Whether `scope`, and `last`, can hold the focus.
    readonly property bool scopeEnabled: scope.enabled
    readonly property bool lastEnabled: last !== null && last.enabled
    readonly property bool lastVisible: last !== null && last.visible
    onScopeEnabledChanged: if (scopeEnabled) restoreLater(true)
    onLastEnabledChanged: restoreLater(false)
    onBusyChanged: if (!busy) restoreLater(false)
    onLastVisibleChanged: if (!lastVisible && last) restoreLater(false)
    onLastChanged: if (!last && lastName !== "") restoreLater(false)

    // Restores once what the change set off (a model made anew, say) has settled.
    property bool restoreAlways: false
    function restoreLater(always) {
        keeper.restoreAlways = keeper.restoreAlways || always;
        later.restart();
    }
    Timer {
        id: later
        interval: 0
        onTriggered: {
            const always = keeper.restoreAlways;
            keeper.restoreAlways = false;
            keeper.restore(always);
        }
    }
}
