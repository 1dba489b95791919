import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// This machine as a host that can be reached without approval: its private alias and the
// unattended passphrase (only a salted hash of it is kept, so the field always starts empty).
// Save stores the alias at once; a typed passphrase is derived off the GUI thread, and the
// sheet waits for the outcome before it closes or shows why it was refused.
Item {
    id: sheet

    property string statusMsg: ""
    property bool isError: false

    signal closeRequested()


    function save() {
        ThisDevice.saveHostSetup(aliasField.text, passwordField.text)
    }

    // The sheet's fixed width, whatever its texts.
    implicitWidth: 460
    implicitHeight: body.implicitHeight

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 16

        Component.onCompleted: aliasField.text = ThisDevice.hostAlias

        Connections {
            target: ThisDevice
            function onHostSetupFinished(ok, message) {
                sheet.isError = !ok
                if (ok) {
                    if (passwordField.text !== "")
                        sheet.statusMsg = Ui.strings["host.saved"]
                    sheet.closeRequested()
                } else {
                    sheet.statusMsg = message
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            ZRButtonLabel {
                Layout.fillWidth: true
                symbol: "key.shield.fill"
                text: Ui.strings["host.title"]
                font: ZRFonts.font(16, "bold", "rounded")
                color: "white"
            }
            Item { Layout.fillWidth: true }
            ZRPlainButton {
                objectName: "closeButton"
                implicitWidth: 22
                implicitHeight: 22
                onClicked: sheet.closeRequested()
                contentItem: Item {
                    ZRSymbol {
                        anchors.centerIn: parent
                        name: "xmark.circle.fill"
                        size: 16
                        color: ZRTheme.slate
                    }
                }
            }
        }

        Column {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 6
            Text {
                width: parent.width
                text: Ui.strings["host.alias_label"]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: ZRFonts.font(11.5, "semibold")
                color: ZRTheme.slate
            }
            ZRTextField {
                id: aliasField
                objectName: "aliasField"
                width: parent.width
                fontSize: 13.5
                design: "monospaced"
                padding: 10
                plateOpacity: 0.07
                outlined: false
                placeholderText: "macmini-dovrik"
            }
        }

        Column {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 6
            Text {
                width: parent.width
                text: Ui.strings["host.password_label"]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: ZRFonts.font(11.5, "semibold")
                color: ZRTheme.slate
            }
            ZRPasswordField {
                id: passwordField
                objectName: "passphraseField"
                width: parent.width
                placeholder: "\u2022".repeat(12)
                fontSize: 13.5
                verticalPadding: 9
            }
        }

        Text {
            objectName: "statusLine"
            visible: sheet.statusMsg !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: sheet.statusMsg
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: ZRFonts.font(12)
            color: sheet.isError ? ZRTheme.rose : ZRTheme.emerald
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            Item { Layout.fillWidth: true }
            SubtleDarkButton {
                objectName: "cancelButton"
                text: Ui.strings["action.cancel"]
                onClicked: sheet.closeRequested()
            }
            PrimaryGradientButton {
                objectName: "saveButton"
                // Only while a passphrase is being derived and stored.
                enabled: !ThisDevice.hostSetupBusy
                text: Ui.strings["action.save"]
                onClicked: sheet.save()
            }
        }
    }
}
