// The window's alerts and sheets, each an in-window modal popup.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Item {
    id: alerts
    required property MacOVView view
    required property MacTerminationDelegate terminator
    // Whether an alert or sheet is open: the window's content is disabled meanwhile.
    readonly property bool anyOpen: alertOpen || noticeSheet.visible || serverSheet.visible
    // Whether an alert is open (the expiry reminder, a quit failure, the uninstall's, over a sheet
    // too): a sheet under it is disabled meanwhile, and its focus goes back where it was after.
    readonly property bool alertOpen: expiryAlert.visible || revokeAllAlert.visible
        || revokeAlert.visible || logoutAlert.visible || quitFailureAlert.visible
        || uninstallAlert.visible

    AlertDialog {
        id: expiryAlert
        objectName: "expiryAlert"
        title: "이용 기간 안내"
        message: alerts.view.model.expiryReminder
        shown: alerts.view.model.expiryReminder !== ""
        acceptText: "확인"
        // However the alert goes away, the model's reminder is cleared.
        onDismissed: alerts.view.dismissExpiryReminder()
    }

    AlertDialog {
        id: revokeAllAlert
        objectName: "revokeAllAlert"
        title: "삭제 가능한 기기를 모두 삭제할까요?"
        message: "삭제된 기기의 이용이 중단됩니다. 현재 기기와 삭제가 허용되지 않은 기기는 제외합니다."
        shown: alerts.view.confirmRevokeAll
        cancelText: "취소"
        acceptText: "전체 삭제"
        destructive: true
        onConfirmed: alerts.view.confirmRevokeAllDevices()
        onDismissed: alerts.view.closeAlert("confirmRevokeAll")
    }

    AlertDialog {
        id: revokeAlert
        objectName: "revokeAlert"
        title: "선택한 기기를 로그아웃할까요?"
        message: "선택한 기기의 VPN 이용이 중단될 수 있습니다. 완료 후 직접 다시 로그인해주세요."
        shown: alerts.view.confirmRevoke
        cancelText: "취소"
        acceptText: "선택 기기 로그아웃"
        destructive: true
        onConfirmed: alerts.view.confirmRevokeSelected()
        onDismissed: alerts.view.cancelRevoke()
    }

    AlertDialog {
        id: logoutAlert
        objectName: "logoutAlert"
        title: "로그아웃하시겠습니까?"
        message: "현재 VPN 연결을 종료한 뒤 이 기기에서 로그아웃합니다."
        shown: alerts.view.confirmLogout
        cancelText: "취소"
        acceptText: "로그아웃"
        destructive: true
        onConfirmed: alerts.view.confirmLogoutAction()
        onDismissed: alerts.view.closeAlert("confirmLogout")
    }

    AlertDialog {
        id: quitFailureAlert
        objectName: "quitFailureAlert"
        title: alerts.terminator.quitFailureTitle
        message: alerts.terminator.quitFailureText
        shown: alerts.terminator.quitFailureShown
        acceptText: "확인"
        onDismissed: alerts.terminator.dismissQuitFailure()
    }

    // The uninstall's alerts: one or two buttons; the last one goes on.
    AlertDialog {
        id: uninstallAlert
        objectName: "uninstallAlert"
        readonly property MacUninstallAlerts source: alerts.view.uninstallAlerts
        title: source.title
        message: source.message
        shown: source.shown
        cancelText: source.buttons.length > 1 ? source.buttons[0] : ""
        acceptText: source.buttons.length > 0 ? source.buttons[source.buttons.length - 1] : "확인"
        // With two buttons the last one removes the configuration: the first ("취소") is the
        // default, as an alert's first button is, so Return never starts the removal.
        destructive: source.buttons.length > 1
        onCancelled: source.answer(0)
        onConfirmed: source.answer(source.buttons.length - 1)
        onDismissed: source.answer(-1)
    }

    NoticeSheet {
        id: noticeSheet
        view: alerts.view
        enabled: !alerts.alertOpen
    }

    ServerSheet {
        id: serverSheet
        view: alerts.view
        enabled: !alerts.alertOpen
    }
}
