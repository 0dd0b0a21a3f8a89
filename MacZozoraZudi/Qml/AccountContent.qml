// The account screen: user name, device limit, membership, the payment link and logout.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "accountScreen"
    required property MacOVView view
    readonly property ModelAdapter model: view.model
    readonly property MacMemberScreens member: view.member

    spacing: 20

    Label {
        text: "내 계정"
        font.pixelSize: MacBrand.title2Size
        font.bold: true
    }

    AccountRow {
        objectName: "accountUsername"
        visible: screen.member.username !== ""
        label: "아이디"
        value: screen.member.username
    }
    AccountRow {
        objectName: "accountDevices"
        visible: screen.member.hasProfile
        label: "등록 가능 기기"
        value: screen.member.deviceLimitText
    }
    Label {
        objectName: "accountDays"
        visible: screen.member.hasProfile
        text: screen.member.daysText
        font.pixelSize: MacBrand.calloutSize
    }
    Label {
        objectName: "accountExpiry"
        visible: screen.member.hasProfile
        text: screen.member.expiryText
        font.pixelSize: MacBrand.calloutSize
    }
    Label {
        objectName: "accountNoProfile"
        visible: !screen.member.hasProfile
        Layout.fillWidth: true
        text: "회원 정보를 확인하지 못했습니다. 다시 로그인할 때 확인합니다."
        wrapMode: Text.Wrap
        font.pixelSize: MacBrand.footnoteSize
        color: MacBrand.secondaryText
    }

    MacLink {
        objectName: "accountPayment"
        text: "결제·연장 안내"
        onClicked: screen.view.openSupport()
    }

    Label {
        visible: screen.model.loginStorageWarning !== ""
        Layout.fillWidth: true
        text: screen.model.loginStorageWarning
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: MacBrand.footnoteSize
        color: MacBrand.warning
    }
    Label {
        objectName: "accountLogoutError"
        visible: screen.model.logoutError !== ""
        Layout.fillWidth: true
        text: screen.model.logoutError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: MacBrand.footnoteSize
        color: MacBrand.warning
    }

    MacButton {
        objectName: "accountLogout"
        destructive: true
        text: screen.model.isLoggingOut ? "로그아웃 중…" : "로그아웃"
        // While its logout runs it keeps the focus, drawn as disabled; a press then does nothing.
        inert: screen.model.isLoggingOut
        onClicked: if (!inert) screen.member.requestLogout()
    }
}
