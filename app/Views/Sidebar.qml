import QtQuick
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The window's left column: the name and logo, one row per section, and at the bottom a card
// that tells whether this machine takes remote connections, how it is reached, and the
// language switch. It keeps nothing: the selection and the language are the application's.
Rectangle {
    id: root

    readonly property var destinations: [
        { raw: "home", icon: "square.grid.2x2.fill" },
        { raw: "devices", icon: "desktopcomputer" },
        { raw: "sharing", icon: "person.2.badge.key.fill" },
        { raw: "files", icon: "arrow.up.arrow.down.circle.fill" },
        { raw: "sessions", icon: "clock.arrow.circlepath" },
        { raw: "settings", icon: "gearshape.fill" },
        { raw: "help", icon: "questionmark.circle.fill" }
    ]

    implicitWidth: 224
    color: ZRTheme.sidebarBg

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 22
            Layout.bottomMargin: 18
            spacing: 11

            ZRLogoMark {
                size: 38
            }
            ColumnLayout {
                spacing: 2
                Text {
                    objectName: "appName"
                    text: Ui.strings["app.name"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(16, "bold", "rounded")
                    color: "white"
                }
                Text {
                    objectName: "appBrand"
                    text: Ui.strings["app.brand"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(10.5, "medium")
                    color: ZRTheme.withAlpha(ZRTheme.cyanAccent, 0.9)
                }
            }
            Item {
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            objectName: "navigation"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            spacing: 4

            Repeater {
                model: root.destinations
                delegate: SidebarRow {
                    required property var modelData
                    Layout.fillWidth: true
                    destination: modelData.raw
                    symbol: modelData.icon
                    title: Ui.strings["nav." + modelData.raw]
                    selected: Ui.selectedTab === modelData.raw
                    activity: modelData.raw === "files" && TransferActivity.hasTransferActivity
                    onClicked: Ui.selectedTab = modelData.raw
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        Item {
            objectName: "statusCard"
            Layout.fillWidth: true
            Layout.margins: 12
            implicitHeight: card.implicitHeight + 24

            Rectangle {
                anchors.fill: parent
                radius: 12
                color: ZRTheme.withAlpha(ZRTheme.cardBg, 0.85)
                border.width: 1
                border.color: ZRTheme.glassBorder
            }

            ColumnLayout {
                id: card
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                RowLayout {
                    spacing: 7
                    Layout.fillWidth: true
                    Rectangle {
                        objectName: "listenerDot"
                        implicitWidth: 8
                        implicitHeight: 8
                        radius: 4
                        color: ThisDevice.isHostListenerRunning ? ZRTheme.emerald : ZRTheme.slate
                    }
                    Text {
                        objectName: "listenerLine"
                        Layout.fillWidth: true
                        text: Ui.strings[ThisDevice.isHostListenerRunning ? "status.agent_ready" : "status.agent_paused"]
                        textFormat: Text.PlainText
                        font: ZRFonts.font(11.5, "semibold")
                        color: Qt.rgba(1, 1, 1, 0.9)
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }

                Text {
                    objectName: "listenerProblemLine"
                    Layout.fillWidth: true
                    visible: !!ThisDevice.hostListenerProblem
                    text: ThisDevice.hostListenerProblem
                    textFormat: Text.PlainText
                    font: ZRFonts.font(10.5)
                    color: ZRTheme.rose
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    maximumLineCount: 3
                }

                RowLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    ZRSymbol {
                        objectName: "reachabilityIcon"
                        name: ThisDevice.isConnectedToRelay ? "network" : "wifi"
                        size: 10.5
                        color: ThisDevice.isConnectedToRelay ? ZRTheme.cyanAccent : ZRTheme.slate
                    }
                    Text {
                        objectName: "reachabilityLine"
                        Layout.fillWidth: true
                        text: ThisDevice.isConnectedToRelay
                            ? Ui.strings["status.relay_wan"] + ": " + ThisDevice.relayStatusText
                            : Ui.strings["status.lan_direct"] + " · :" + ThisDevice.directListenPort
                        textFormat: Text.PlainText
                        font: ZRFonts.font(10.5, "regular", "monospaced")
                        color: ZRTheme.slate
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }

                RowLayout {
                    objectName: "languageSwitch"
                    spacing: 6
                    Layout.fillWidth: true
                    Layout.topMargin: 2

                    Repeater {
                        model: [{ raw: "en", label: "EN" }, { raw: "vi", label: "VI" }]
                        delegate: ZRPlainButton {
                            id: languageButton
                            required property var modelData
                            readonly property bool current: Ui.language === modelData.raw
                            objectName: "language_" + modelData.raw
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1 // the two share the line equally
                            onClicked: Ui.setManualLanguage(modelData.raw)
                            contentItem: Text {
                                text: languageButton.modelData.label
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignHCenter
                                topPadding: 4
                                bottomPadding: 4
                                font: ZRFonts.font(10.5, "bold")
                                color: languageButton.current ? "white" : ZRTheme.slate
                            }
                            background: Rectangle {
                                radius: 6
                                color: languageButton.current ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.45)
                                                               : Qt.rgba(1, 1, 1, 0.05)
                                ZRFocusRing {
                                    visible: languageButton.visualFocus
                                    radius_: 6
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
