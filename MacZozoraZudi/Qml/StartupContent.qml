// The start-up screen: the network readiness check, with retry, previous-connection stop and quit.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "startupScreen"
    required property MacOVView view
    required property MacTerminationDelegate terminator
    readonly property string state: view.startup.state

    spacing: 20

    Item { Layout.preferredHeight: 60 }

    Image {
        objectName: "officialLogo"
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 120
        Layout.preferredHeight: 120
        source: "assets/OfficialLogo.svg"
        sourceSize.width: 240
        sourceSize.height: 240
        fillMode: Image.PreserveAspectFit
    }

    Label {
        Layout.alignment: Qt.AlignHCenter
        text: "안전한 연결의 시작"
        font.pixelSize: MacBrand.title2Size
        font.bold: true
    }

    Label {
        objectName: "startupPreparing"
        visible: screen.state === "checking"
        Layout.alignment: Qt.AlignHCenter
        text: "앱을 준비하고 있습니다"
        color: MacBrand.secondaryText
    }
    BusyIndicator {
        padding: 0  // the whole box is the indicator
        objectName: "startupIndicator"
        visible: screen.state === "checking"
        running: visible
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 24
        Layout.preferredHeight: 24
    }

    Label {
        objectName: "startupOffline"
        visible: screen.state === "offline"
        Layout.alignment: Qt.AlignHCenter
        text: "네트워크 연결을 확인해주세요."
        color: MacBrand.secondaryText
    }
    MacButton {
        objectName: "startupRetry"
        visible: screen.state === "offline"
        Layout.alignment: Qt.AlignHCenter
        prominent: true
        text: "다시 확인"
        onClicked: screen.view.retryNetwork()
    }
    MacButton {
        objectName: "startupStopPrevious"
        visible: screen.state === "offline" && screen.view.recovery.state === "requiresStop"
        enabled: !screen.view.recovery.isStopping
        Layout.alignment: Qt.AlignHCenter
        text: "이 앱의 이전 연결 종료"
        onClicked: screen.view.stopPreviousAndRetryNetwork()
    }

    MacButton {
        objectName: "startupQuit"
        Layout.alignment: Qt.AlignHCenter
        text: "종료"
        onClicked: screen.terminator.requestQuit()
    }

    Item { Layout.preferredHeight: 60 }
}
