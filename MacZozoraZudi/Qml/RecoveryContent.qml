// The recovery screen: the check for this application's tunnel left from an earlier run.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "recoveryScreen"
    required property MacOVView view
    readonly property string state: view.recovery.state

    spacing: 18

    Item { Layout.preferredHeight: 18 }

    Label {
        Layout.fillWidth: true
        text: "이전 VPN 연결 상태를 확인하고 있습니다."
        wrapMode: Text.Wrap
    }

    BusyIndicator {
        objectName: "recoveryIndicator"
        visible: screen.state === "checking"
        running: visible
    }

    Label {
        objectName: "recoveryRequiresStop"
        visible: screen.state === "requiresStop"
        Layout.fillWidth: true
        text: "이전 연결을 종료한 후 로그인할 수 있습니다."
        color: MacBrand.secondaryText
        wrapMode: Text.Wrap
    }
    MacButton {
        objectName: "recoveryStop"
        visible: screen.state === "requiresStop"
        enabled: !screen.view.recovery.isStopping
        prominent: true
        text: "이전 연결 종료"
        onClicked: screen.view.stopPrevious()
    }

    MacButton {
        objectName: "recoveryRecheck"
        visible: screen.state !== "checking" && screen.state !== "requiresStop"
        text: "상태 다시 확인"
        onClicked: screen.view.recheck()
    }

    Item { Layout.preferredHeight: 18 }
}
