// One tab of the tab row: an accessible page tab that is selected when it is the view's tab.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

AbstractButton {
    id: tabButton
    required property MacOVView view
    required property string tabId
    required property string title
    required property string iconPath
    readonly property bool selected: view.tab === tabId
    readonly property color tint: selected ? MacBrand.cyan : Qt.rgba(1, 1, 1, 0.6)

    objectName: "tab-" + tabId
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    Layout.fillHeight: true
    Accessible.role: Accessible.PageTab
    Accessible.name: title
    Accessible.selected: selected
    onClicked: view.tab = tabId

    // Inside the tab: the bar has no room around it.
    FocusRing { control: tabButton; controlRadius: 12; gap: -4 }

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            spacing: 5
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                path: tabButton.iconPath
                color: tabButton.tint
                size: 18
            }
            Label {
                objectName: tabButton.objectName + "-label"
                anchors.horizontalCenter: parent.horizontalCenter
                text: tabButton.title
                font.pixelSize: 11
                color: tabButton.tint
            }
        }
    }
}
