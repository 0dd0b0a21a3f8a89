// The window's alerts, each an in-window modal dialog.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic

Item {
    id: alerts
    required property MacOVView view
    required property MacTerminationDelegate terminator

    AlertDialog {
        objectName: "quitFailureAlert"
        title: alerts.terminator.quitFailureTitle
        message: alerts.terminator.quitFailureText
        shown: alerts.terminator.quitFailureShown
        acceptText: "확인"
        onDismissed: alerts.terminator.dismissQuitFailure()
    }
}
