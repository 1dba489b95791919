import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The host user's answer to a controller that asks for a session: who calls, the code both
// users see, whether to trust the caller from now on, and Deny or Approve. The sheet never
// closes itself: the engine clears the request it answers, and the window follows. Each sheet
// shows one request and answers only that one: a click that lands after another request took
// its place is ignored, and a request that took another's place cannot be approved in its
// first second, when the click may have been meant for the one before.
Item {
    id: sheet

    // Read through the language's properties, so every text follows a change of language.

    // The request shown: peerName, peerDeviceID, sasCode.
    property var request: null
    property bool rememberTrust: false
    // Approve waits while the request is new where another just was.
    property bool approvalHeld: !!(request && request.followsAnother)
    Timer {
        running: sheet.approvalHeld
        interval: sheet.request && sheet.request.approvalHeldMs ? sheet.request.approvalHeldMs : 1000
        onTriggered: sheet.approvalHeld = false
    }
    readonly property font sasFont: {
        const f = ZRFonts.font(30, "black", "monospaced")
        f.letterSpacing = 4
        return f
    }

    implicitWidth: 470
    implicitHeight: column.implicitHeight

    ColumnLayout {
    id: column
    width: 470
    spacing: 18

    // The sheet's own padding of 24 on every side, inside its fixed width.
    Item { Layout.preferredHeight: 6 }

    RowLayout {
        objectName: "header"
        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        spacing: 12
        Item {
            implicitWidth: 44
            implicitHeight: 44
            ZRGradientRect {
                anchors.fill: parent
                radius: 22
                gradient: ZRTheme.brandGradient
            }
            ZRSymbol {
                objectName: "shieldSymbol"
                anchors.centerIn: parent
                name: "shield.lefthalf.filled"
                size: 20
                // The disc is light in this theme: the shield takes the dark of text on it.
                color: ZRTheme.canvasBg
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: Ui.strings["incoming.title"]
                font: ZRFonts.font(17, "bold")
                color: "white"
            }
            Text {
                Layout.fillWidth: true
                text: Ui.strings["incoming.subtitle"]
                font: ZRFonts.font(12)
                color: ZRTheme.slate
                wrapMode: Text.WordWrap
            }
        }
    }

    ZRGlassCard {
        objectName: "callerCard"
        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        padding: 14
        contentItem: ColumnLayout {
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: Ui.strings["incoming.caller"]
                    font: ZRFonts.font(12)
                    color: ZRTheme.slate
                }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "callerLine"
                    Layout.maximumWidth: 300
                    text: sheet.request ? sheet.request.peerName + " \u00b7 " + sheet.request.peerDeviceID : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font: ZRFonts.font(12.5, "semibold")
                    color: "white"
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: ZRTheme.glassBorder
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: sasColumn.implicitHeight + 20
                radius: 10
                color: Qt.rgba(1, 1, 1, 0.05)
                ColumnLayout {
                    id: sasColumn
                    anchors.centerIn: parent
                    width: parent.width - 20
                    spacing: 6
                    Text {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: Ui.strings["incoming.sas_verify"]
                        font: ZRFonts.font(11.5, "semibold")
                        color: ZRTheme.cyanAccent
                    }
                    Text {
                        objectName: "sasCode"
                        Layout.alignment: Qt.AlignHCenter
                        text: sheet.request ? sheet.request.sasCode : ""
                        textFormat: Text.PlainText
                        font: sheet.sasFont
                        color: "white"
                    }
                }
            }
        }
    }

    CheckBox {
        id: trustToggle
        objectName: "trustToggle"
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.fillWidth: true
        checked: sheet.rememberTrust
        onToggled: sheet.rememberTrust = checked
        text: Ui.strings["incoming.trust_checkbox"]
        font: ZRFonts.font(12.5)
        indicator: Rectangle {
            x: trustToggle.leftPadding
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 18
            implicitHeight: 18
            radius: 5
            color: trustToggle.checked ? ZRTheme.emerald : Qt.rgba(1, 1, 1, 0.06)
            border.width: 1
            border.color: trustToggle.checked ? ZRTheme.emerald : ZRTheme.glassHighlight
            ZRSymbol {
                anchors.centerIn: parent
                visible: trustToggle.checked
                name: "checkmark"
                size: 12
                weight: "bold"
                color: ZRTheme.canvasBg
            }
        }
        contentItem: Text {
            leftPadding: trustToggle.indicator.width + trustToggle.spacing
            text: trustToggle.text
            font: trustToggle.font
            color: Qt.rgba(1, 1, 1, 0.9)
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignVCenter
        }
    }

    RowLayout {
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.fillWidth: true
        spacing: 12
        SubtleDarkButton {
            objectName: "denyButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            destructive: true
            text: Ui.strings["incoming.deny_btn"]
            onClicked: Session.answerIncomingRequest(sheet.request.id, false, false)
        }
        PrimaryGradientButton {
            objectName: "approveButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            enabled: !sheet.approvalHeld
            text: sheet.approvalHeld ? Ui.strings["incoming.approve_wait"] : Ui.strings["incoming.approve_btn"]
            onClicked: Session.answerIncomingRequest(sheet.request.id, true, sheet.rememberTrust)
        }
    }

    Item { Layout.preferredHeight: 6 }
}
}
