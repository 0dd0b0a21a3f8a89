// The application's one window: menu, root view content, alerts, sheets and the removal cover.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Templates as T

ApplicationWindow {
    id: window
    objectName: "mainWindow"

    required property MacOVView view
    required property MacTerminationDelegate terminator

    title: "테스크"
    width: 374
    height: 680 + menuBar.implicitHeight
    minimumWidth: 360
    maximumWidth: 400
    minimumHeight: 620 + menuBar.implicitHeight
    maximumHeight: 900 + menuBar.implicitHeight
    visible: true
    color: MacBrand.navy
    font.family: MacBrand.fontFamily
    font.pixelSize: MacBrand.bodySize

    palette.window: MacBrand.navy
    palette.windowText: "white"
    palette.text: "white"
    palette.base: MacBrand.panel
    palette.button: MacBrand.panel
    palette.buttonText: "white"
    palette.highlight: MacBrand.cyan
    palette.highlightedText: MacBrand.navy
    palette.placeholderText: MacBrand.secondaryText
    // Busy indicators draw in `dark` and scroll bar handles in `mid`: both must stand out on navy.
    palette.mid: "#a7b0bf"
    palette.dark: MacBrand.cyan
    palette.light: MacBrand.panel

    // Closing the window is a request to quit; the delegate decides when the process ends.
    onClosing: close => {
        close.accepted = false;
        window.terminator.requestQuit();
    }

    menuBar: MenuBar {
        objectName: "menuBar"
        // Open or under the pointer, the title is filled as the menu's current item is, navy on
        // cyan: the window's `mid` (light grey, there for scroll bar handles) left white text on it
        // unreadable.
        delegate: MenuBarItem {
            id: barItem
            objectName: "menuBarItem"
            palette.mid: MacBrand.cyan
            palette.buttonText: barItem.down || barItem.highlighted ? MacBrand.navy : "white"
        }
        Menu {
            id: appMenu
            objectName: "appMenu"
            title: "테스크"
            // The control the menu took the focus from gets it back with its ring, if it had one:
            // the focus comes back from a popup without the reason it had.
            property Item focusBefore: null
            property int reasonBefore: Qt.OtherFocusReason
            onAboutToShow: {
                const control = window.activeFocusItem as T.Control;
                focusBefore = control;
                reasonBefore = control ? control.focusReason : Qt.OtherFocusReason;
            }
            onClosed: {
                const control = focusBefore as T.Control;
                focusBefore = null;
                if (control && control.activeFocus)
                    control.focusReason = reasonBefore;
            }
            MacMenuItem {
                objectName: "menuRemove"
                text: "VPN 구성 제거…"
                onTriggered: window.view.startRemoval()
            }
            MenuSeparator {}
            MacMenuItem {
                objectName: "menuQuit"
                action: Action {
                    text: "테스크 종료"
                    shortcut: "Ctrl+Q"
                    onTriggered: window.terminator.requestQuit()
                }
            }
        }
    }

    // The menu by keyboard, as the desktop has it: F10 opens it with its first item focused; the
    // arrows, Return and Escape work in it. Over an open sheet or alert too, as the mouse opens it
    // there (a window's shortcut would be held back by them; this is the application's one window).
    Shortcut {
        sequence: "F10"
        context: Qt.ApplicationShortcut
        onActivated: {
            const item = window.menuBar.itemAt(0) as MenuBarItem;
            if (!item || appMenu.visible)
                return;
            item.triggered();
            const first = appMenu.itemAt(0) as MacMenuItem;
            if (first)
                first.forceActiveFocus(Qt.TabFocusReason);
        }
    }

    RootContent {
        anchors.fill: parent
        view: window.view
        terminator: window.terminator
        enabled: !window.view.removal.blocksConnections && !alerts.anyOpen
    }

    RemovalOverlay {
        anchors.fill: parent
        view: window.view
    }

    Alerts {
        id: alerts
        anchors.fill: parent
        view: window.view
        terminator: window.terminator
    }

    Component.onCompleted: window.view.begin()
}
