// The plan panel: plans for a device count with their total prices; payment is on the web.
import QtQuick
import TeskMac
import QtQuick.Controls.Basic
import QtQuick.Layouts

ColumnLayout {
    id: screen
    objectName: "paymentScreen"
    required property MacOVView view

    // Made with the screen, so every showing starts at one device and no highlight.
    MacPlanPanel { id: panel }

    spacing: 16

    Label {
        text: "이용권 안내"
        font.pixelSize: MacBrand.title2Size
        font.bold: true
    }

    RowLayout {
        objectName: "planDevices"
        spacing: 0
        Accessible.name: "기기 수"
        MacSegment { panel: panel; count: 1 }
        MacSegment { panel: panel; count: 2 }
        MacSegment { panel: panel; count: 3 }
        MacSegment { panel: panel; count: 4 }
        MacSegment { panel: panel; count: 5 }
    }

    Label {
        objectName: "planPending"
        visible: panel.rows.length === 0
        Layout.fillWidth: true
        text: "상품 가격을 확인 중입니다. 고객지원으로 문의해주세요."
        wrapMode: Text.Wrap
        font.pixelSize: MacBrand.calloutSize
        color: MacBrand.secondaryText
    }

    Repeater {
        model: panel.rows
        delegate: PlanRow { Layout.fillWidth: true }
    }

    Label {
        Layout.fillWidth: true
        text: "선택한 기기 수와 기간의 전체 이용 요금입니다."
        wrapMode: Text.Wrap
        font.pixelSize: MacBrand.footnoteSize
        color: MacBrand.secondaryText
    }
    MacLink {
        objectName: "planPayment"
        text: "결제·연장 안내"
        onClicked: screen.view.openSupport()
    }
    MacLink {
        objectName: "planSupport"
        text: "고객지원"
        onClicked: screen.view.openSupport()
    }
    Label {
        objectName: "planMessenger"
        text: panel.messenger
        textFormat: Text.PlainText
        font.pixelSize: MacBrand.footnoteSize
        color: MacBrand.secondaryText
    }
}
