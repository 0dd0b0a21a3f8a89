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
    readonly property bool selected: view.tab === tabId

    objectName: "tab-" + tabId
    Layout.fillWidth: true
    Layout.fillHeight: true
    Accessible.role: Accessible.PageTab
    Accessible.name: title
    Accessible.selected: selected
    onClicked: view.tab = tabId

    contentItem: Label {
        text: tabButton.title
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: tabButton.selected ? MacBrand.cyan : MacBrand.secondaryText
    }
}
