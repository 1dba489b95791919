import QtQuick
import Zorvane.Theme

// Everything the theme draws on one page, for people to look at: the logo at several sizes, the
// palette and gradients, the cards, every button in its states, the status pills, the password
// field, the symbols, and Vietnamese text in the three faces.
Rectangle {
    id: gallery
    width: 1180
    height: 1090
    color: ZRTheme.canvasBg

    component Heading: Text {
        textFormat: Text.PlainText
        font: ZRFonts.font(13, "semibold")
        color: ZRTheme.slate
    }

    Column {
        x: 24
        y: 24
        spacing: 18

        Row {
            spacing: 14
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Zorvane theme"
                textFormat: Text.PlainText
                font: ZRFonts.font(22, "bold", "rounded")
                color: "white"
            }
            Repeater {
                model: [20, 28, 36, 38, 64, 96]
                ZRLogoMark {
                    anchors.verticalCenter: parent.verticalCenter
                    size: modelData
                }
            }
        }

        Heading { text: "Palette" }
        Flow {
            width: 1130
            spacing: 8
            Repeater {
                model: ["canvasBg", "sidebarBg", "cardBg", "cardElevated", "platinum", "ruby", "emerald", "slate",
                    "amber", "glassBorder", "glassHighlight", "electricBlue", "vividPurple", "cyanAccent",
                    "purpleAccent", "rose"]
                Column {
                    spacing: 3
                    Rectangle {
                        width: 62
                        height: 30
                        radius: 6
                        color: ZRTheme[modelData]
                        border.width: 1
                        border.color: Qt.rgba(1, 1, 1, 0.25)
                    }
                    Text {
                        text: modelData
                        textFormat: Text.PlainText
                        font: ZRFonts.font(9.5, "regular")
                        color: ZRTheme.slate
                    }
                }
            }
            Repeater {
                model: ["brandGradient", "cyanPurpleGradient", "subtleGlowGradient"]
                Column {
                    spacing: 3
                    ZRGradientRect {
                        width: 110
                        height: 30
                        radius: 6
                        gradient: ZRTheme[modelData]
                    }
                    Text {
                        text: modelData
                        textFormat: Text.PlainText
                        font: ZRFonts.font(9.5, "regular")
                        color: ZRTheme.slate
                    }
                }
            }
        }

        Row {
            spacing: 18
            ZRGlassCard {
                padding: 16
                Column {
                    spacing: 6
                    Text {
                        text: "zrGlassCard(padding: 16)"
                        textFormat: Text.PlainText
                        font: ZRFonts.font(14.5, "semibold")
                        color: "white"
                    }
                    Text {
                        text: "ID · 123 456 789"
                        textFormat: Text.PlainText
                        font: ZRFonts.font(12.5, "regular", "monospaced")
                        color: ZRTheme.slate
                    }
                }
            }
            ZRGlassCard {
                padding: 14
                highlighted: true
                Column {
                    spacing: 6
                    Text {
                        text: "highlighted, padding 14"
                        textFormat: Text.PlainText
                        font: ZRFonts.font(14.5, "semibold")
                        color: "white"
                    }
                    Row {
                        spacing: 6
                        ZRSymbol { name: "lock.shield.fill"; size: 22; gradient: ZRTheme.cyanPurpleGradient }
                        ZRSymbol { name: "macbook.and.iphone"; size: 22; gradient: ZRTheme.cyanPurpleGradient }
                        ZRSymbol { name: "key.fill"; size: 22; color: ZRTheme.emerald }
                    }
                }
            }
            ZRGlassCard {
                padding: 14
                Column {
                    spacing: 8
                    ZRPasswordField { width: 250; placeholder: "Mật khẩu / Password" }
                    ZRPasswordField { width: 250; text: "hunter2-secret" }
                    ZRPasswordField { width: 250; text: "hunter2-secret"; revealed: true }
                    ZRPasswordField { width: 250; text: "wrong"; borderColor: ZRTheme.withAlpha(ZRTheme.rose, 0.6) }
                }
            }
        }

        Heading { text: "Buttons: normal, pressed, disabled" }
        Column {
            spacing: 10
            Row {
                spacing: 12
                PrimaryGradientButton { text: "Connect Now"; symbol: "play.fill" }
                PrimaryGradientButton { text: "Pressed"; symbol: "play.fill"; down: true }
                PrimaryGradientButton { text: "Disabled"; enabled: false }
                PrimaryGradientButton { text: "Copy ID"; symbol: "doc.on.doc"; compact: true }
                PrimaryGradientButton { text: "Compact pressed"; compact: true; down: true }
            }
            Row {
                spacing: 12
                RubyAccentButton { text: "Thoát"; symbol: "xmark.circle.fill" }
                RubyAccentButton { text: "Pressed"; symbol: "xmark.circle.fill"; down: true }
                RubyAccentButton { text: "Disabled"; enabled: false }
            }
            Row {
                spacing: 12
                SubtleDarkButton { text: "Cancel" }
                SubtleDarkButton { text: "Reconnect"; symbol: "arrow.clockwise" }
                SubtleDarkButton { text: "Pressed"; down: true }
                SubtleDarkButton { text: "Disabled"; enabled: false }
                SubtleDarkButton { text: "Remove"; symbol: "trash"; destructive: true }
                SubtleDarkButton { text: "Revoke pressed"; symbol: "hand.raised.slash"; destructive: true; down: true }
                SubtleDarkButton { text: "Destructive disabled"; destructive: true; enabled: false }
            }
        }

        Heading { text: "Status pills" }
        Row {
            spacing: 10
            Repeater {
                model: ["online", "connected", "connecting", "reconnecting", "offline", "error"]
                ZRStatusPill { status: modelData; strings: texts.strings }
            }
            ZRStatusPill { status: "online"; label: "" }
            ZRStatusPill { status: "connected"; label: "Đã kết nối" }
            ZRStatusPill { status: "reconnecting"; label: "Đang kết nối lại…" }
        }

        Heading { text: "Symbols (" + ZRSymbols.names.length + ")" }
        Flow {
            width: 1130
            spacing: 4
            Repeater {
                model: ZRSymbols.names
                Rectangle {
                    width: 36
                    height: 30
                    radius: 6
                    color: Qt.rgba(1, 1, 1, 0.04)
                    ZRSymbol {
                        anchors.centerIn: parent
                        name: modelData
                        size: 15
                        color: index % 3 === 0 ? ZRTheme.emerald : index % 3 === 1 ? "white" : ZRTheme.slate
                    }
                }
            }
        }

        Heading { text: "Vietnamese in the three faces" }
        Column {
            spacing: 4
            Repeater {
                model: [
                    { design: "default", weight: "regular", size: 13 },
                    { design: "default", weight: "semibold", size: 13 },
                    { design: "default", weight: "bold", size: 13 },
                    { design: "rounded", weight: "bold", size: 16 },
                    { design: "monospaced", weight: "regular", size: 12.5 }
                ]
                Text {
                    text: modelData.design + " " + modelData.weight + ": Cấu hình Host Riêng & Mật khẩu 24/7 · "
                        + "Đang tự động kết nối lại… · Ngắt kết nối & Thoát cửa sổ điều khiển · Ẩn mật khẩu"
                    textFormat: Text.PlainText
                    font: ZRFonts.font(modelData.size, modelData.weight, modelData.design)
                    color: "white"
                }
            }
        }
    }
}
