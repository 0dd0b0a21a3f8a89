// The login screen: the form, the device list of a refused login, and the login's progress.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "loginScreen"
    required property MacOVView view
    readonly property ModelAdapter model: view.model
    readonly property MacMemberScreens member: view.member

    spacing: 18

    Label {
        Layout.topMargin: 36
        text: "로그인"
        font.pixelSize: MacBrand.title2Size
        font.bold: true
    }
    Label {
        text: "안전한 인터넷을 지금 시작하세요."
        font.pixelSize: MacBrand.calloutSize
        color: MacBrand.secondaryText
    }

    MacTextField {
        objectName: "loginUsername"
        Layout.fillWidth: true
        placeholderText: "아이디"
        text: screen.view.username
        enabled: !screen.model.isLoggingIn
        onTextEdited: screen.view.username = text
        // Return logs in when the button would (login() checks the same rule).
        onAccepted: screen.member.login()
    }

    RowLayout {
        enabled: !screen.model.isLoggingIn
        MacTextField {
            objectName: "loginPassword"
            Layout.fillWidth: true
            placeholderText: "비밀번호"
            text: screen.view.password
            echoMode: screen.view.reveal ? TextInput.Normal : TextInput.Password
            // Kept out of suggestions and history whether shown or hidden.
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onTextEdited: screen.view.password = text
            onAccepted: screen.member.login()
        }
        AbstractButton {
            id: reveal
            objectName: "loginReveal"
            implicitWidth: 30
            implicitHeight: 30
            Accessible.name: screen.view.reveal ? "비밀번호 숨기기" : "비밀번호 보기"
            onClicked: screen.view.reveal = !screen.view.reveal
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    path: screen.view.reveal ? MacBrand.eyeSlashIcon : MacBrand.eyeIcon
                }
            }
            FocusRing { control: reveal; controlRadius: 6; gap: 0 }
        }
    }

    MacLink {
        objectName: "loginSignup"
        text: "회원가입"
        onClicked: screen.member.openSignup()
    }

    MacSwitch {
        objectName: "loginAutomatic"
        text: "자동 로그인"
        checked: screen.view.automatic
        enabled: !screen.model.isLoggingIn
        onToggled: screen.view.automatic = checked
    }

    Repeater {
        model: screen.member.deviceRows
        delegate: DeviceRow { Layout.fillWidth: true }
    }

    MacButton {
        objectName: "loginRevokeAll"
        visible: screen.model.limitDevices.length > 0
        text: "삭제 가능한 기기 전체 삭제"
        enabled: screen.member.revokeAllEnabled
        onClicked: screen.view.askRevokeAll()
    }
    MacButton {
        objectName: "loginBack"
        visible: screen.model.limitDevices.length > 0
        text: "로그인으로 돌아가기"
        enabled: !screen.model.isRevokingDevice
        onClicked: screen.member.backToLogin()
    }

    Label {
        objectName: "loginStorageWarning"
        visible: screen.model.loginStorageWarning !== ""
        Layout.fillWidth: true
        text: screen.model.loginStorageWarning
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: MacBrand.warning
        font.pixelSize: MacBrand.footnoteSize
    }
    Label {
        objectName: "loginError"
        visible: screen.model.loginError !== ""
        Layout.fillWidth: true
        text: screen.model.loginError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: MacBrand.warning
        font.pixelSize: MacBrand.footnoteSize
    }

    RowLayout {
        visible: screen.model.isLoggingIn
        spacing: 8
        BusyIndicator {
            padding: 0  // the whole box is the indicator
            objectName: "loginBusy"
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            running: parent.visible
        }
        Label {
            objectName: "loginProgress"
            text: screen.member.loginProgressText
            textFormat: Text.PlainText
            color: MacBrand.secondaryText
        }
    }
    MacButton {
        objectName: "loginCancel"
        visible: screen.model.isLoggingIn
        text: "로그인 취소"
        enabled: !screen.model.isRevokingDevice
        onClicked: screen.member.cancelLogin()
    }

    Button {
        id: loginButton
        objectName: "loginSubmit"
        visible: !screen.model.isLoggingIn
        Layout.fillWidth: true
        enabled: screen.member.loginEnabled
        topPadding: 14
        bottomPadding: 14
        onClicked: screen.member.login()
        contentItem: Label {
            text: "로그인"
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            color: MacBrand.navy
        }
        background: Rectangle {
            radius: 13
            color: MacBrand.cyan
            opacity: loginButton.enabled ? (loginButton.down ? 0.8 : 1) : 0.4
        }
        FocusRing { control: loginButton; controlRadius: 13 }
    }
}
