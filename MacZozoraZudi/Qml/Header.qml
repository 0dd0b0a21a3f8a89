// The header row: product logo, "VPN", the connection pill while signed in, the support link.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

RowLayout {
    id: header
    required property MacOVView view

    // One word in two colours, so the syllables sit as the font spaces them.
    Label {
        objectName: "headerLogo"
        text: "<font color=\"" + MacBrand.cyan + "\">테스</font>크"
        textFormat: Text.StyledText
        color: "white"
        font.pixelSize: 29
        font.bold: true
        font.italic: true
    }

    Label {
        text: "VPN"
        font.pixelSize: MacBrand.captionSize
        color: MacBrand.secondaryText
    }

    StatusPill {
        objectName: "statusPill"
        visible: header.view.signedIn
        connectionState: header.view.pillState
    }

    Item { Layout.fillWidth: true }

    AbstractButton {
        id: support
        objectName: "home-support"
        Accessible.name: "고객센터"
        implicitHeight: Math.max(30, contentItem.implicitHeight)
        implicitWidth: contentItem.implicitWidth + 10
        onClicked: header.view.openSupport()
        contentItem: Label {
            text: "고객센터"
            font.pixelSize: 13
            font.weight: Font.Medium
            color: MacBrand.cyan
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        FocusRing { control: support; controlRadius: 4; gap: 0 }
    }
}
