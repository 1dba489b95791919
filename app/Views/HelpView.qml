import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme
import Zorvane.State

// The help page: a quick start, how a connection is protected, and who makes the program.
// Only the headings follow the language; the rest is fixed English text.
ScrollView {
    id: root

    readonly property var steps: [
        "Grant Screen Recording & Accessibility permissions on the host computer via Setup Permissions.",
        "Copy your Host computer's Device ID (ZN-XXX-XXX-XXX) or configure an Unattended Access passphrase in Settings → Security.",
        "On your iPhone or another computer (4G/5G/Wi-Fi anywhere), enter the Device ID and tap Connect via Internet Relay.",
        "Verify the 6-digit SAS Security Code on both computers before approving interactive sessions."
    ]


    component CardHeading: Row {
        property string symbol
        property string text
        property color tint: "white"
        spacing: 7
        ZRSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: parent.symbol
            size: 14.5
            weight: "semibold"
            color: parent.tint
        }
        Text {
            objectName: "cardHeading"
            anchors.verticalCenter: parent.verticalCenter
            text: parent.text
            textFormat: Text.PlainText
            font: ZRFonts.font(14.5, "semibold")
            color: parent.tint
        }
    }

    contentWidth: availableWidth
    contentHeight: page.implicitHeight + 48

    Column {
        id: page
        x: 24
        y: 24
        width: root.availableWidth - 48
        spacing: 18

        PageTitle {
            width: page.width
            title: Ui.strings["help.title"]
        }

        ZRGlassCard {
            objectName: "quickStartCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 10
                CardHeading {
                    symbol: "bolt.circle.fill"
                    text: Ui.strings["help.quickstart"]
                    tint: ZRTheme.cyanAccent
                }
                Repeater {
                    model: root.steps
                    delegate: Row {
                        id: step
                        required property int index
                        required property string modelData
                        width: parent.width
                        spacing: 10
                        Item {
                            width: 20
                            height: 20
                            ZRGradientRect {
                                anchors.fill: parent
                                radius: 10
                                gradient: ZRTheme.brandGradient
                            }
                            Text {
                                objectName: "stepNumber"
                                anchors.centerIn: parent
                                text: String(step.index + 1)
                                textFormat: Text.PlainText
                                font: ZRFonts.font(11, "bold")
                                color: ZRTheme.canvasBg
                            }
                        }
                        Text {
                            objectName: "stepText"
                            width: parent.width - 30
                            wrapMode: Text.Wrap
                            text: step.modelData
                            textFormat: Text.PlainText
                            font: ZRFonts.font(12.5)
                            color: Qt.rgba(1, 1, 1, 0.88)
                        }
                    }
                }
            }
        }

        ZRGlassCard {
            objectName: "securityCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 10
                CardHeading {
                    symbol: "lock.shield.fill"
                    text: Ui.strings["help.security_model"]
                    tint: ZRTheme.purpleAccent
                }
                Text {
                    objectName: "securityText"
                    width: parent.width
                    wrapMode: Text.Wrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: fontInfo.pixelSize * 1.25 + 4
                    text: "• Mutual Ed25519 device identity stored in the keyring (Secret Service).\n"
                        + "• Ephemeral X25519 ECDH + HKDF-SHA256 + ChaCha20-Poly1305 AEAD packet encryption with monotonic anti-replay sequence numbers.\n"
                        + "• 6-digit SAS verification code binds the session to both devices' keys.\n"
                        + "• Zero plaintext secrets, zero stealth mode, and instant tray Disconnect kill-switch."
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: Qt.rgba(1, 1, 1, 0.85)
                }
            }
        }

        ZRGlassCard {
            objectName: "contactCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 8
                CardHeading {
                    symbol: "envelope.fill"
                    text: Ui.strings["help.contact"]
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "Zorvane — Remote Anywhere. Securely. Simply.\nAldermoor · Commercial Remote Desktop Platform"
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: ZRTheme.slate
                }
            }
        }
    }
}
