// Keeps the keyboard's place in `scope`: the control that last had the focus there gets it back,
// with the ring it had, when `scope` is enabled again (an alert, a sheet or the removal cover
// goes away) and when the control itself is enabled again after a state change disabled it,
// unless another control took the focus meanwhile.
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

    // Gives `last` the focus back; unless `always`, only when no other control has it.
    function restore(always) {
        if (!keeper.last && keeper.lastName !== "")
            keeper.last = named(keeper.scope, keeper.lastName);
        const item = keeper.last;
        if (!item || !item.visible || !item.enabled)
            return;
        const current = Window.activeFocusItem;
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
    }

    // Whether `scope`, and `last`, can hold the focus.
    readonly property bool scopeEnabled: scope.enabled
    readonly property bool lastEnabled: last !== null && last.enabled
    onScopeEnabledChanged: if (scopeEnabled) restoreLater(true)
    onLastEnabledChanged: if (lastEnabled) restoreLater(false)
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
