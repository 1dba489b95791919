import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// Connect to `device` with its host's unattended password, keeping the password (and the
// device) for next time if the user wishes; or ask the host's user to approve by hand instead.
Item {
    id: sheet

    property var device: null
    // Blanks of every kind, but not line breaks: a password of line breaks enables the button
    // yet submits nothing.
    readonly property bool passwordBlank: passwordField.text.replace(/^[ \t\u00A0\u1680\u2000-\u200A\u202F\u205F\u3000]+|[ \t\u00A0\u1680\u2000-\u200A\u202F\u205F\u3000]+$/g, "") === ""

    function submitWithPassword() {
        // The application trims, stores (when asked), closes the sheet and connects; a blank
        // password does nothing and the sheet stays.
        Devices.connectWithPassword(device.id, passwordField.text, saveSwitch.checked)
    }

    // The sheet's fixed width, whatever its texts.
    implicitWidth: 470
    implicitHeight: body.implicitHeight

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 12
            Item {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                ZRGradientRect {
                    anchors.fill: parent
                    radius: 10
                    gradient: ZRTheme.brandGradient
                }
                ZRSymbol {
                    anchors.centerIn: parent
                    name: "key.fill"
                    size: 18
                    color: ZRTheme.canvasBg
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "promptTitle"
                    Layout.fillWidth: true
                    text: Ui.strings["connect.title"].arg(sheet.device ? sheet.device.name : "")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: ZRFonts.font(16.5, "bold", "rounded")
                    color: "white"
                }
                Text {
                    objectName: "promptDeviceID"
                    Layout.fillWidth: true
                    text: sheet.device ? sheet.device.id : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: ZRFonts.font(12, "regular", "monospaced")
                    color: ZRTheme.cyanAccent
                }
            }
            ZRPlainButton {
                objectName: "closeButton"
                Layout.alignment: Qt.AlignTop
                implicitWidth: 22
                implicitHeight: 22
                onClicked: Ui.clearConnectPromptDevice()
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
                text: Ui.strings["connect.password_label"]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: ZRFonts.font(12, "semibold")
                color: ZRTheme.slate
            }
            ZRPasswordField {
                id: passwordField
                objectName: "passwordField"
                width: parent.width
                placeholder: Ui.strings["connect.password_placeholder"]
                borderColor: ZRTheme.withAlpha(ZRTheme.cyanAccent, 0.4)
                fontSize: 13.5
                verticalPadding: 10
                onSubmit: sheet.submitWithPassword()
            }
        }

        ZRSwitch {
            id: saveSwitch
            objectName: "savePasswordSwitch"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            checked: true
            text: Ui.strings["connect.save_password"]
            fontSize: 12
            textColor: Qt.rgba(1, 1, 1, 0.88)
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            spacing: 10
            SubtleDarkButton {
                objectName: "manualApprovalButton"
                text: Ui.strings["connect.manual_approval"]
                onClicked: Devices.requestManualApproval(sheet.device.id)
            }
            Item { Layout.fillWidth: true }
            PrimaryGradientButton {
                objectName: "connectWithPasswordButton"
                enabled: !sheet.passwordBlank
                text: Ui.strings["connect.with_password"]
                onClicked: sheet.submitWithPassword()
            }
        }
    }
}
