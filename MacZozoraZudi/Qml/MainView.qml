// The development preview: sign-in and home without a real login or VPN. Nothing shows it.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: preview
    objectName: "previewView"
    required property Session session
    property color cyan: MacBrand.cyan
    property string username
    property string password
    property bool visibleText: false

    function reset() {
        session.logout();
        username = "";
        password = "";
        visibleText = false;
    }

    implicitWidth: 420
    implicitHeight: 650
    color: Qt.rgba(0.07, 0.13, 0.23, 1)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 26

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "개발 미리보기 · 실제 로그인 및 VPN 연결 없음"
            font.pixelSize: MacBrand.captionSize
            color: MacBrand.secondaryText
        }

        ColumnLayout {
            visible: preview.session.phase !== "home"
            Layout.alignment: Qt.AlignHCenter
            spacing: 20
            Item { Layout.preferredHeight: 70 }
            Label { text: "로그인"; font.pixelSize: 26; font.bold: true }
            Label { text: "실제 계정 대신 임의의 값을 입력하세요."; font.pixelSize: MacBrand.captionSize }
            MacTextField {
                objectName: "previewUsername"
                Layout.fillWidth: true
                placeholderText: "아이디"
                text: preview.username
                enabled: preview.session.phase !== "loading"
                onTextEdited: preview.username = text
            }
            MacTextField {
                objectName: "previewPassword"
                Layout.fillWidth: true
                placeholderText: "비밀번호"
                text: preview.password
                enabled: preview.session.phase !== "loading"
                echoMode: preview.visibleText ? TextInput.Normal : TextInput.Password
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                onTextEdited: preview.password = text
            }
            MacButton {
                objectName: "previewReveal"
                text: preview.visibleText ? "비밀번호 숨기기" : "비밀번호 보기"
                enabled: preview.session.phase !== "loading"
                onClicked: preview.visibleText = !preview.visibleText
            }
            MacButton {
                objectName: "previewCancel"
                visible: preview.session.phase === "loading"
                text: "취소"
                onClicked: preview.reset()
            }
            MacButton {
                objectName: "previewLogin"
                visible: preview.session.phase !== "loading"
                prominent: true
                text: "미리보기 로그인"
                enabled: preview.session.canLogin(preview.username, preview.password)
                onClicked: {
                    preview.session.login();
                    preview.password = "";
                }
            }
        }

        ColumnLayout {
            visible: preview.session.phase === "home"
            Layout.alignment: Qt.AlignHCenter
            spacing: 26
            MacButton {
                objectName: "previewLogout"
                text: "로그아웃"
                onClicked: preview.reset()
            }
            MacButton {
                objectName: "previewConnect"
                prominent: true
                text: "연결하기"
                onClicked: preview.session.connect()
            }
            Label { text: "서버 목록은 API 연결 후 표시됩니다."; color: MacBrand.secondaryText }
        }

        Label {
            objectName: "previewMessage"
            text: preview.session.message
            textFormat: Text.PlainText
            color: preview.cyan
        }
        Item { Layout.fillHeight: true }
    }
}
