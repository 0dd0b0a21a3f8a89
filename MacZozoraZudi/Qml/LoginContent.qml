// The login screen: the form, the device list of a refused login, and the login's progress.
pragma ComponentBehavior: Bound
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

ColumnLayout {
    id: screen
    objectName: "loginScreen"
    required property MacOVView view
    readonly property ModelAdapter model: view.model
    readonly property MacMemberScreens member: view.member

    spacing: 18

    // A login disables the controls it is started from: the focus, where it fell, goes on to
    // "로그인 취소" beside the login's progress, with the ring it had; when the login ends there
    // (failed or cancelled), it goes back to where the login was started.
    property Item lastFocus: null
    property int lastReason: Qt.OtherFocusReason
    property Item loginFrom: null
    property int loginFromReason: Qt.OtherFocusReason
    Window.onActiveFocusItemChanged: {
        const item = Window.activeFocusItem;
        if (!item || !item.activeFocusOnTab || !screen.holds(item))
            return;
        screen.lastFocus = item;
        screen.lastReason = screen.reasonOf(item);
    }
    // Why `item` has the focus: a control or a field knows it.
    function reasonOf(item) {
        const control = item as T.Control;
        if (control)
            return control.focusReason;
        const field = item as T.TextField;
        return field ? field.focusReason : Qt.OtherFocusReason;
    }
    function holds(item) {
        for (let inside = item; inside; inside = inside.parent) {
            if (inside === screen)
                return true;
        }
        return false;
    }
    // Whether the focus is on no control that takes keys.
    function focusFell() {
        const item = Window.activeFocusItem;
        return !item || !item.activeFocusOnTab || !item.enabled || !item.visible;
    }
    readonly property bool loggingIn: model.isLoggingIn && !model.isRevokingDevice
    // Whether "로그인 취소" was the member's place when the login ended (it hides then).
    property bool cancelHeld: false
    onLoggingInChanged: {
        cancelHeld = !loggingIn && lastFocus === loginCancel;
        loginFocus.restart();
    }
    // Once the change has been laid out (a revocation says so only after the login flag).
    Timer {
        id: loginFocus
        interval: 0
        onTriggered: {
            if (!screen.enabled)
                return;
            if (screen.loggingIn) {
                if (!screen.focusFell() || !loginCancel.visible || !loginCancel.enabled)
                    return;
                screen.loginFrom = screen.lastFocus;
                screen.loginFromReason = screen.lastReason;
                screen.give(loginCancel, screen.lastReason);
                progress.reveal();
                return;
            }
            const from = screen.loginFrom;
            screen.loginFrom = null;
            if (screen.cancelHeld) {
                if (from && from.visible && from.enabled)
                    screen.give(from, screen.loginFromReason);
                else
                    screen.give(screen.afterLogin(), Qt.TabFocusReason);
            }
            screen.cancelHeld = false;
        }
    }
    // Where the focus goes from the hidden "로그인 취소" when the login was started by no control
    // that is still there to take it back (the automatic login): the first control after the form
    // that can act, which is a refused login's first device, else the login button; failing
    // those, the first empty field. It shows its ring, as the member did not put it there.
    function afterLogin() {
        for (let item = automaticSwitch.nextItemInFocusChain(true);
             item && item !== automaticSwitch && screen.holds(item);
             item = item.nextItemInFocusChain(true)) {
            if (item.activeFocusOnTab && item.visible && item.enabled)
                return item;
        }
        return usernameField.text === "" ? usernameField : passwordField;
    }
    // Gives `item` the focus for `reason`: Qt may hand it over without one, which hides the ring.
    function give(item, reason) {
        item.forceActiveFocus(reason);
        const control = item as T.Control;
        if (control)
            control.focusReason = reason;
        const field = item as T.TextField;
        if (field)
            field.focusReason = reason;
    }
    // The scroll area that holds the screen, or null.
    function scrollArea(): ScrollArea {
        for (let inside = screen.parent; inside; inside = inside.parent) {
            const area = inside as ScrollArea;
            if (area)
                return area;
        }
        return null;
    }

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
        id: usernameField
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
            id: passwordField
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
        id: automaticSwitch
        objectName: "loginAutomatic"
        text: "자동 로그인"
        checked: screen.view.automatic
        enabled: !screen.model.isLoggingIn
        onToggled: screen.view.automatic = checked
    }

    // One place per device: a row changed in place (held, failed) is handed to the place it had,
    // which keeps its button and the focus on it; a new delegate would lose the focus and scroll
    // the view to where it stood before the layout placed it.
    Repeater {
        model: screen.member.deviceRows.length
        delegate: DeviceRow {
            id: place
            required property int index
            device: screen.member.deviceRows[place.index]
            // A list that shrank before its surplus places go leaves them the row they showed.
            Binding on device {
                value: screen.member.deviceRows[place.index] ?? place.device
            }
            Layout.fillWidth: true
        }
    }

    // "삭제 가능한 기기 전체 삭제" with the progress beside it and the failure under it of the
    // revocation it started, brought into view with it as they show.
    ColumnLayout {
        id: revokeAll
        visible: screen.model.limitDevices.length > 0
        Layout.fillWidth: true
        spacing: 10
        readonly property bool showing: screen.member.revokingAll || screen.member.revokeAllNote !== ""
        onShowingChanged: if (showing) revealTimer.restart()
        onHeightChanged: if (showing) revealTimer.restart()
        // Once the layout has placed what just showed, and only while the member looks there.
        Timer {
            id: revealTimer
            interval: 0
            onTriggered: {
                const area = screen.scrollArea();
                if (area)
                    area.revealFor(revokeAll, revokeAllButton);
            }
        }
        RowLayout {
            spacing: 12
            MacButton {
                id: revokeAllButton
                objectName: "loginRevokeAll"
                text: "삭제 가능한 기기 전체 삭제"
                // Named as shown, also before a screen reader starts (Qt names a button from its
                // text only once one runs).
                Accessible.name: text
                Accessible.description: screen.member.revokingAll ? "삭제 중" : screen.member.revokeAllNote
                // While its revocation runs it keeps the focus, drawn as disabled.
                enabled: screen.member.revokeAllEnabled || screen.member.revokingAll
                inert: screen.member.revokingAll
                onClicked: if (!inert) screen.view.askRevokeAll()
            }
            BusyIndicator {
                padding: 0  // the whole box is the indicator
                objectName: "loginRevokeAllBusy"
                Accessible.name: "삭제 가능한 기기 전체 삭제 중"
                visible: screen.member.revokingAll
                running: visible
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
        }
        Label {
            objectName: "loginRevokeAllError"
            visible: screen.member.revokeAllNote !== ""
            Layout.fillWidth: true
            text: screen.member.revokeAllNote
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: MacBrand.warning
            font.pixelSize: MacBrand.footnoteSize
        }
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
        visible: screen.member.footError !== ""
        Layout.fillWidth: true
        text: screen.member.footError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: MacBrand.warning
        font.pixelSize: MacBrand.footnoteSize
    }

    // The login's progress and its cancel button, kept in view together while the button has
    // the focus. A revocation shows its progress by the control it was started from instead.
    ColumnLayout {
        id: progress
        visible: screen.model.isLoggingIn
        spacing: 18
        function reveal() {
            const area = screen.scrollArea();
            if (area)
                area.revealFor(progress, loginCancel);
        }
        RowLayout {
            visible: screen.member.footProgress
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
            id: loginCancel
            objectName: "loginCancel"
            text: "로그인 취소"
            enabled: !screen.model.isRevokingDevice
            onClicked: screen.member.cancelLogin()
            onActiveFocusChanged: if (activeFocus) progress.reveal()
        }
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
