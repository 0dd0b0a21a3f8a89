// The development preview: sign-in and home without a real login or VPN. Nothing shows it.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A pane rather than a plain rectangle, so its texts take the dark scheme's light colours
// wherever it is shown.
Pane {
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
    padding: 0
    font.family: MacBrand.fontFamily
    font.pixelSize: MacBrand.bodySize
    palette.window: Qt.rgba(0.07, 0.13, 0.23, 1)
    palette.windowText: "white"
    palette.text: "white"
    palette.buttonText: "white"
    palette.dark: preview.cyan
    background: Rectangle { color: Qt.rgba(0.07, 0.13, 0.23, 1) }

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
            objectName: "previewLogin"
            visible: preview.session.phase !== "home"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            spacing: 20
            Item { Layout.preferredHeight: 70 }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "로그인"
                font.pixelSize: 26
                font.bold: true
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "실제 계정 대신 임의의 값을 입력하세요."
                font.pixelSize: MacBrand.captionSize
            }
            MacTextField {
                objectName: "previewUsername"
                Layout.fillWidth: true
                placeholderText: "아이디"
                text: preview.username
                enabled: preview.session.phase !== "loading"
                onTextEdited: preview.username = text
            }
            RowLayout {
                Layout.fillWidth: true
                enabled: preview.session.phase !== "loading"
                MacTextField {
                    objectName: "previewPassword"
                    Layout.fillWidth: true
                    placeholderText: "비밀번호"
                    text: preview.password
                    echoMode: preview.visibleText ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    onTextEdited: preview.password = text
                }
                AbstractButton {
                    id: previewReveal
                    objectName: "previewReveal"
                    implicitWidth: 30
                    implicitHeight: 30
                    Accessible.name: preview.visibleText ? "비밀번호 숨기기" : "비밀번호 보기"
                    onClicked: preview.visibleText = !preview.visibleText
                    contentItem: Item {
                        Icon {
                            anchors.centerIn: parent
                            path: preview.visibleText ? MacBrand.eyeSlashIcon : MacBrand.eyeIcon
                        }
                    }
                    FocusRing { control: previewReveal; controlRadius: 6; gap: 0 }
                }
            }
            RowLayout {
                visible: preview.session.phase === "loading"
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                BusyIndicator {
                    padding: 0  // the whole box is the indicator
                    objectName: "previewLoading"
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 20
                    running: parent.visible
                }
                Label {
                    text: "미리보기 여는 중…"
                    color: MacBrand.secondaryText
                }
            }
            MacButton {
                objectName: "previewCancel"
                visible: preview.session.phase === "loading"
                Layout.alignment: Qt.AlignHCenter
                text: "취소"
                onClicked: preview.reset()
            }
            MacButton {
                objectName: "previewSubmit"
                visible: preview.session.phase !== "loading"
                Layout.alignment: Qt.AlignHCenter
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
            objectName: "previewHome"
            visible: preview.session.phase === "home"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            spacing: 26

            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    Layout.alignment: Qt.AlignBaseline
                    text: "<font color=\"" + preview.cyan + "\">테스</font>크"
                    textFormat: Text.StyledText
                    color: "white"
                    font.pixelSize: 38
                    font.bold: true
                    font.italic: true
                }
                Label {
                    Layout.alignment: Qt.AlignBaseline
                    text: " VPN"
                    font.pixelSize: MacBrand.bodySize
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true }
                MacButton {
                    objectName: "previewLogout"
                    font.pixelSize: MacBrand.captionSize
                    text: "로그아웃"
                    onClicked: preview.reset()
                }
            }

            AbstractButton {
                id: power
                objectName: "previewConnect"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 150
                implicitHeight: 150
                Accessible.name: "연결하기"
                onClicked: preview.session.connect()
                background: Rectangle {
                    radius: width / 2
                    opacity: power.down ? 0.8 : 1
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.lighter(preview.cyan, 1.15) }
                        GradientStop { position: 1; color: Qt.darker(preview.cyan, 1.35) }
                    }
                }
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        path: MacBrand.powerIcon
                        size: 55
                    }
                }
                FocusRing { control: power; controlRadius: power.width / 2; gap: 4 }
            }

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "연결하기"
                font.pixelSize: 26
                font.bold: true
                color: preview.cyan
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "서버 목록은 API 연결 후 표시됩니다."
                color: MacBrand.secondaryText
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "OV · OpenVPN TCP · macOS 엔진 준비 필요"
                font.pixelSize: MacBrand.captionSize
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: metrics.implicitHeight + 24
                radius: 12
                color: Qt.rgba(1, 1, 1, 0.06)
                RowLayout {
                    id: metrics
                    anchors.fill: parent
                    anchors.margins: 12
                    Repeater {
                        model: [["다운로드", "— Mbps"], ["업로드", "— Mbps"], ["서버 응답", "— ms"]]
                        delegate: ColumnLayout {
                            id: cell
                            required property var modelData
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 10
                            Label {
                                Layout.alignment: Qt.AlignHCenter
                                text: cell.modelData[0]
                                font.pixelSize: MacBrand.captionSize
                            }
                            Label {
                                Layout.alignment: Qt.AlignHCenter
                                text: cell.modelData[1]
                                font.bold: true
                            }
                        }
                    }
                }
            }

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "공지 및 회원 정보는 API 연결 후 표시됩니다."
                font.pixelSize: MacBrand.calloutSize
                color: MacBrand.secondaryText
            }
        }

        Label {
            objectName: "previewMessage"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: preview.session.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: MacBrand.calloutSize
            color: preview.cyan
        }
        Item { Layout.fillHeight: true }
    }
}
