// The home screen: the power button over the globe, the connection's title, time, attempt and
// error, the server selector, the traffic tiles and the membership line.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "homeScreen"
    required property MacOVView view
    readonly property ModelAdapter model: view.model
    readonly property MacMemberScreens member: view.member

    spacing: 18

    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 210
        Layout.topMargin: 8

        MacGlobe {
            objectName: "homeGlobe"
            anchors.centerIn: parent
            width: 260
            height: 190
            rotation: -14
            outline: screen.view.globePath(260, 190)
        }
        PowerButton {
            anchors.centerIn: parent
            view: screen.view
        }
    }

    Label {
        objectName: "homeTitle"
        Layout.alignment: Qt.AlignHCenter
        text: screen.member.homeTitle
        font.pixelSize: 31
        font.bold: true
        color: MacBrand.cyan
    }

    Label {
        objectName: "homeRunningTime"
        Layout.alignment: Qt.AlignHCenter
        text: screen.member.runningTime
        font.family: MacBrand.monoFontFamily
        font.pixelSize: 15
        color: MacBrand.secondaryText
        Timer {
            interval: 1000
            repeat: true
            running: true
            onTriggered: screen.member.tick()
        }
    }

    Label {
        objectName: "homeAttempt"
        visible: screen.model.connectionAttemptText !== ""
        Layout.alignment: Qt.AlignHCenter
        text: screen.model.connectionAttemptText
        textFormat: Text.PlainText
        font.pixelSize: MacBrand.footnoteSize
        color: MacBrand.secondaryText
    }

    TextEdit {
        objectName: "homeError"
        visible: screen.model.connectionError !== ""
        Layout.fillWidth: true
        text: screen.model.connectionError
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignHCenter
        color: MacBrand.warning
        font.family: MacBrand.fontFamily
        font.pixelSize: MacBrand.footnoteSize
    }

    AbstractButton {
        id: selector
        objectName: "server-selector"
        Layout.fillWidth: true
        enabled: screen.member.serverSelectorEnabled
        onClicked: screen.member.openServers()
        padding: 15
        background: Rectangle {
            radius: 18
            color: MacBrand.panel
            opacity: selector.enabled ? 1 : 0.6
        }
        FocusRing { control: selector; controlRadius: 18 }
        contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                    radius: 11
                    color: Qt.rgba(1, 1, 1, 0.95)
                    Label {
                        objectName: "serverFlag"
                        anchors.centerIn: parent
                        text: screen.member.serverFlag
                        font.family: "Noto Color Emoji"
                        font.pixelSize: 25
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    Label {
                        text: "선택한 서버"
                        font.pixelSize: 11
                        color: MacBrand.secondaryText
                    }
                    Label {
                        objectName: "serverTitle"
                        Layout.fillWidth: true
                        text: screen.member.serverTitle
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
                Icon {
                    path: MacBrand.chevronDownIcon
                    size: 12
                    color: MacBrand.secondaryText
                }
        }
    }

    ColumnLayout {
        objectName: "traffic-summary"
        Layout.fillWidth: true
        spacing: 7
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TrafficTile { objectName: "tileDownload"; caption: "다운로드"; value: screen.member.downloadText; unit: "Mbps"; valueSize: 17 }
            TrafficTile { objectName: "tileUpload"; caption: "업로드"; value: screen.member.uploadText; unit: "Mbps"; valueSize: 17 }
            TrafficTile { objectName: "tileOperator"; caption: "통신사"; value: screen.member.operatorName; unit: "IP 기준"; valueSize: 13 }
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "현재 터널 전송량 기준"
            font.pixelSize: 10
            color: MacBrand.secondaryText
        }
    }

    RowLayout {
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 4
            Label {
                objectName: "membershipSummary"
                text: screen.model.membershipSummary
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: MacBrand.secondaryText
            }
            Label {
                text: screen.member.expiryText
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: MacBrand.secondaryText
            }
        }
        Item { Layout.fillWidth: true }
        AbstractButton {
            id: accountLink
            objectName: "homeAccount"
            implicitWidth: implicitContentWidth
            implicitHeight: 24
            onClicked: screen.member.showAccount()
            contentItem: Label {
                text: "내 계정 →"
                font.pixelSize: 12
                color: MacBrand.cyan
                verticalAlignment: Text.AlignVCenter
            }
            FocusRing { control: accountLink; controlRadius: 4; gap: 2 }
        }
    }
}
