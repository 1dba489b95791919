import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The controller's status card while a connection is set up, waits for the host's approval or
// has failed: what the engine does, the code to compare with the host's screen, and the way
// out. It keeps nothing: everything is read from the state as it changes. The dimmed layer takes
// every click, wheel and key outside the card, so nothing beneath can be used meanwhile.
Item {
    id: overlay

    // Read through the language's properties, so every text follows a change of language.

    readonly property bool failed: Session.connectionState === "error"
    readonly property var lastDevice: Session.lastAttemptedDevice
    readonly property string detailText: Session.connectionStatusText !== "" ? Session.connectionStatusText
        : (lastDevice ? lastDevice.name : "")
    readonly property bool showSas: Session.isAwaitingHostApproval && Session.pendingOutgoingSAS !== ""
    readonly property font sasFont: {
        const f = ZRFonts.font(28, "black", "monospaced")
        f.letterSpacing = 4
        return f
    }

    Rectangle {
        objectName: "dimmer"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.62)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: (wheel) => wheel.accepted = true
        }
    }
    // Keys too stay here while the card is up.
    focus: true
    Keys.onPressed: (event) => event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab

    Item {
        id: cardFrame
        objectName: "card"
        anchors.centerIn: parent
        width: 420
        height: card.implicitHeight + 52

        ZRShadow {
            color: Qt.rgba(0, 0, 0, 0.6)
            blur: 24
            offsetY: 10
            radius: 18
        }
        Rectangle {
            objectName: "cardBackground"
            anchors.fill: parent
            radius: 18
            color: ZRTheme.sidebarBg
            border.width: 1.2
            border.color: overlay.failed ? ZRTheme.withAlpha(ZRTheme.rose, 0.5) : ZRTheme.withAlpha(ZRTheme.cyanAccent, 0.45)
        }

        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 26
            spacing: 16

            // Failure.
            ZRSymbol {
                visible: overlay.failed
                Layout.alignment: Qt.AlignHCenter
                name: "xmark.octagon.fill"
                size: 38
                color: ZRTheme.rose
            }
            // Progress.
            ZRSpinner {
                visible: !overlay.failed
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 25
                implicitHeight: 25
                color: ZRTheme.cyanAccent
            }
            Text {
                objectName: "title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: overlay.failed ? Ui.strings["progress.failed"]
                    : Session.isAwaitingHostApproval ? Ui.strings["progress.awaiting_approval"]
                    : Ui.strings["progress.connecting"]
                font: ZRFonts.font(overlay.failed ? 18 : 17, "bold", "rounded")
                color: "white"
            }
            Text {
                objectName: "message"
                visible: overlay.failed
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.rightMargin: 8
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: Session.hasLastErrorMessage ? Session.lastErrorMessage : Ui.strings["err.network"]
                font: ZRFonts.font(13)
                color: Qt.rgba(1, 1, 1, 0.85)
            }
            Text {
                objectName: "detail"
                visible: !overlay.failed
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: overlay.detailText
                font: ZRFonts.font(12.5)
                color: ZRTheme.slate
            }
            Rectangle {
                objectName: "sasBox"
                visible: !overlay.failed && overlay.showSas
                Layout.fillWidth: true
                implicitHeight: sasColumn.implicitHeight + 28
                radius: 10
                color: Qt.rgba(1, 1, 1, 0.06)
                ColumnLayout {
                    id: sasColumn
                    anchors.centerIn: parent
                    width: parent.width - 20
                    spacing: 6
                    Text {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: Ui.strings["progress.verify_sas"]
                        font: ZRFonts.font(11.5, "semibold")
                        color: ZRTheme.cyanAccent
                    }
                    Text {
                        objectName: "sasCode"
                        Layout.alignment: Qt.AlignHCenter
                        text: Session.pendingOutgoingSAS
                        textFormat: Text.PlainText
                        font: overlay.sasFont
                        color: "white"
                    }
                }
            }
            RowLayout {
                objectName: "failureButtons"
                visible: overlay.failed
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                spacing: 10
                SubtleDarkButton {
                    objectName: "closeButton"
                    text: Ui.strings["action.close"]
                    onClicked: Session.clearErrorState()
                }
                PrimaryGradientButton {
                    objectName: "passwordButton"
                    // Whatever the failure, while there is a device to try again.
                    visible: overlay.lastDevice !== undefined && overlay.lastDevice !== null
                    text: Ui.strings["progress.enter_password"]
                    onClicked: Session.promptPasswordForLastAttempt()
                }
            }
            SubtleDarkButton {
                objectName: "cancelButton"
                visible: !overlay.failed
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                destructive: true
                text: Ui.strings["progress.cancel"]
                onClicked: Session.cancelConnection()
            }
        }
    }
}
