// The window's content: the header and the chosen screen in a scroll view, then the tab bar. The
// focus keeps its place across alerts, sheets and state changes.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: root
    required property MacOVView view
    required property MacTerminationDelegate terminator

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScrollArea {
            id: scroller
            objectName: "contentScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            // The column sits 26 down; its height already holds the 22 at the bottom.
            contentHeight: column.y + column.implicitHeight
            // Shown whenever there is more below, not only while hovered; gone at once when all fits.
            ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn
                                                                      : ScrollBar.AlwaysOff

            ColumnLayout {
                id: column
                width: scroller.availableWidth - 46
                x: 23
                y: 26
                spacing: 22

                Header {
                    Layout.fillWidth: true
                    view: root.view
                }

                // Each showing of a screen makes it anew.
                Loader {
                    id: screenLoader
                    objectName: "screenLoader"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 22
                    readonly property string screen: root.view.screen
                    onScreenChanged: load()
                    Component.onCompleted: load()

                    function load() {
                        const files = {
                            startup: "StartupContent.qml",
                            recovery: "RecoveryContent.qml",
                            login: "LoginContent.qml",
                            home: "HomeContent.qml",
                            notices: "NoticesContent.qml",
                            account: "AccountContent.qml",
                            payment: "PlanPanel.qml"
                        };
                        const properties = screen === "startup"
                            ? { view: root.view, terminator: root.terminator }
                            : { view: root.view };
                        setSource(files[screen], properties);
                    }
                }
            }
        }

        MacTabBar {
            Layout.fillWidth: true
            visible: root.view.tabBarVisible
            view: root.view
        }
    }

    FocusKeeper {
        scope: root
        screen: screenLoader
        busy: root.view.model.isLoggingIn || root.view.model.isLoggingOut
              || root.view.model.isLoadingNotices || root.view.model.connectionState === "connecting"
              || root.view.model.connectionState === "stopping"
    }
}
