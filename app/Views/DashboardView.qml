import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The home page: connect to another machine by its ID, show how this machine is reached and
// whether it takes sessions, the banners for a hosted session, missing permissions and a
// failed attempt, three counts, and the device grid. Everything it shows is the application's;
// its only state is whether the host set-up sheet is up.
Item {
    id: page

    property bool showHostSetupSheet: false

    readonly property bool showHostSessionBanner: Session.connectionState === "connected" && Session.activeRole === "host"
    readonly property bool showErrorBanner: Session.lastErrorMessage !== "" && Session.connectionState === "error"
    readonly property bool quickTargetBlank: Session.quickConnectInput.replace(/^[ \t]+|[ \t]+$/g, "") === ""


    // Whether a passphrase is stored and the local address are read off the GUI thread.
    Component.onCompleted: ThisDevice.refreshHostFacts()
    Connections {
        target: ThisDevice
        function onIsHostListenerRunningChanged() { ThisDevice.refreshHostFacts() }
    }

    Flickable {
        id: flick
        objectName: "dashboardScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: pageColumn.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: pageColumn
            x: 24
            y: 24
            width: flick.width - 48
            spacing: 18

            // Header.
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 4
                    Text {
                        objectName: "welcomeTitle"
                        Layout.fillWidth: true
                        text: Ui.strings["dash.welcome"]
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: ZRFonts.font(24, "bold", "rounded")
                        color: "white"
                    }
                    Text {
                        objectName: "welcomeSubtitle"
                        Layout.fillWidth: true
                        text: Ui.strings["dash.subtitle"]
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: ZRFonts.font(13)
                        color: ZRTheme.slate
                    }
                }
                PrimaryGradientButton {
                    objectName: "addDeviceButton"
                    Layout.alignment: Qt.AlignTop
                    symbol: "plus"
                    text: Ui.strings["dash.add_device"]
                    onClicked: Ui.showAddDeviceSheet = true
                }
            }

            // A session this machine hosts, with the host user's way to end it.
            // Built only while shown.
            Loader {
                objectName: "hostSessionBanner"
                active: page.showHostSessionBanner
                visible: active
                Layout.fillWidth: true
                sourceComponent: Rectangle {
                    implicitHeight: hostBannerRow.implicitHeight + 28
                    radius: 12
                    color: ZRTheme.withAlpha(ZRTheme.emerald, 0.15)
                    border.width: 1.2
                    border.color: ZRTheme.withAlpha(ZRTheme.emerald, 0.45)
                    RowLayout {
                        id: hostBannerRow
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 12
                        ZRSymbol {
                            name: "eye.trianglebadge.exclamationmark.fill"
                            size: 18
                            color: ZRTheme.emerald
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "hostBannerPeer"
                                Layout.fillWidth: true
                                text: Ui.strings["status.connected"] + " \u00B7 " + Session.activePeerName + " (" + Session.activePeerID + ")"
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font: ZRFonts.font(13, "semibold")
                                color: "white"
                            }
                            Text {
                                Layout.fillWidth: true
                                text: Ui.strings["session.sas_label"] + ": " + Session.sessionSasCode + " \u00B7 " + Ui.strings["session.kill_hint"]
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: ZRFonts.font(11.5)
                                color: Qt.rgba(1, 1, 1, 0.8)
                            }
                        }
                        SubtleDarkButton {
                            objectName: "hostDisconnectButton"
                            destructive: true
                            text: Ui.strings["dash.disconnect"]
                            onClicked: Session.endHostedSession()
                        }
                    }
                }
            }

            // Missing host permissions.
            // Built only while shown.
            Loader {
                objectName: "permissionBanner"
                active: !Security.hostPermissionsGranted
                visible: active
                Layout.fillWidth: true
                sourceComponent: Item {
                    implicitHeight: permRow.implicitHeight + 28
                    ZRGradientRect {
                        anchors.fill: parent
                        radius: 12
                        gradient: ZRTheme.subtleGlowGradient
                    }
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -0.5
                        radius: 12.5
                        color: "transparent"
                        border.width: 1
                        border.color: ZRTheme.withAlpha(ZRTheme.electricBlue, 0.4)
                    }
                    RowLayout {
                        id: permRow
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 14
                        ZRSymbol {
                            name: "lock.shield.fill"
                            size: 22
                            gradient: ZRTheme.cyanPurpleGradient
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            Text {
                                Layout.fillWidth: true
                                text: Ui.strings["perm.banner_title"]
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: ZRFonts.font(13.5, "semibold")
                                color: "white"
                            }
                            Text {
                                Layout.fillWidth: true
                                text: Ui.strings["perm.banner_desc"]
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: ZRFonts.font(12)
                                color: ZRTheme.slate
                            }
                        }
                        PrimaryGradientButton {
                            objectName: "setupPermissionsButton"
                            compact: true
                            text: Ui.strings["perm.setup_btn"]
                            onClicked: Ui.showPermissionsSheet = true
                        }
                    }
                }
            }

            // A failed attempt, with the engine's own message.
            // Built only while shown.
            Loader {
                objectName: "errorBanner"
                active: page.showErrorBanner
                visible: active
                Layout.fillWidth: true
                sourceComponent: Rectangle {
                    implicitHeight: errorRow.implicitHeight + 24
                    radius: 10
                    color: ZRTheme.withAlpha(ZRTheme.rose, 0.16)
                    border.width: 1
                    border.color: ZRTheme.withAlpha(ZRTheme.rose, 0.4)
                    RowLayout {
                        id: errorRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        ZRSymbol {
                            name: "exclamationmark.triangle.fill"
                            color: ZRTheme.rose
                        }
                        Text {
                            objectName: "errorText"
                            Layout.fillWidth: true
                            text: Session.lastErrorMessage
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: ZRFonts.font(12.5)
                            color: "white"
                        }
                    }
                }
            }

            // This machine and Quick Connect, side by side while both fit, else one above the other.
            GridLayout {
                id: cardsRow
                readonly property bool stacked: pageColumn.width < 760
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 14
                rowSpacing: 14

                ZRGlassCard {
                    objectName: "thisMacCard"
                    Layout.row: 0
                    Layout.column: 0
                    Layout.columnSpan: cardsRow.stacked ? 2 : 1
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    padding: 16
                    contentItem: ColumnLayout {
                        spacing: 12
                        RowLayout {
                            Layout.fillWidth: true
                            ZRButtonLabel {
                                symbol: "laptopcomputer"
                                text: Ui.strings["dash.this_mac"]
                                font: ZRFonts.font(12.5, "semibold")
                                color: ZRTheme.cyanAccent
                            }
                            Item { Layout.fillWidth: true }
                            ZRStatusPill {
                                objectName: "listenerPill"
                                status: ThisDevice.isHostListenerRunning ? "online" : "offline"
                                label: Ui.strings[ThisDevice.isHostListenerRunning ? "status.online" : "status.offline"]
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            TextEdit {
                                objectName: "localDeviceID"
                                Layout.fillWidth: true
                                // While the keyring is locked this says why there is no ID yet.
                                Layout.maximumWidth: ThisDevice.waitingForKeyring ? -1 : Math.ceil(implicitWidth)
                                text: ThisDevice.deviceID
                                textFormat: TextEdit.PlainText
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                font: ThisDevice.waitingForKeyring ? ZRFonts.font(14, "semibold")
                                                                   : ZRFonts.font(22, "bold", "monospaced")
                                color: ThisDevice.waitingForKeyring ? ZRTheme.amber : "white"
                                selectionColor: ZRTheme.withAlpha(ZRTheme.emerald, 0.45)
                            }
                            SubtleDarkButton {
                                objectName: "copyIDButton"
                                visible: !ThisDevice.waitingForKeyring
                                symbol: ThisDevice.copiedDeviceIDToast ? "checkmark" : "doc.on.doc"
                                text: Ui.strings[ThisDevice.copiedDeviceIDToast ? "dash.copied" : "dash.copy_id"]
                                onClicked: ThisDevice.copyLocalDeviceID()
                            }
                            Item { Layout.fillWidth: true }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            // How this machine is reached; the two lines stack when the card is narrow.
                            Flow {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                spacing: 10
                                ZRButtonLabel {
                                    objectName: "hostAliasLine"
                                    visible: ThisDevice.hostAlias !== ""
                                    symbol: "globe"
                                    text: "Host: " + ThisDevice.hostAlias
                                    font: ZRFonts.font(11.5, "semibold", "monospaced")
                                    color: ZRTheme.emerald
                                }
                                Text {
                                    objectName: "lanLine"
                                    visible: ThisDevice.localIPv4Address !== ""
                                    text: "LAN: " + ThisDevice.localIPv4Address + ":" + String(ThisDevice.directListenPort)
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(11, "regular", "monospaced")
                                    color: ZRTheme.slate
                                }
                            }
                            SubtleDarkButton {
                                objectName: "hostSetupButton"
                                symbol: "key.fill"
                                text: Ui.strings["dash.host_password"]
                                onClicked: page.showHostSetupSheet = true
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            ZRSwitch {
                                objectName: "allowIncomingSwitch"
                                Layout.fillWidth: true
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                text: Ui.strings["dash.allow_incoming"]
                                fontSize: 12
                                textColor: Qt.rgba(1, 1, 1, 0.85)
                                checked: ThisDevice.allowIncomingConnections
                                // The setting is the application's; the switch shows it again after asking.
                                onToggled: {
                                    const wanted = checked
                                    checked = Qt.binding(() => ThisDevice.allowIncomingConnections)
                                    ThisDevice.toggleIncomingAccess(wanted)
                                }
                            }
                            // The rest of the row, with the unattended line at its right end, as wide
                            // as its text on one line and narrower only when the row has no more
                            // room. Its width is its own: the row's layout kept a width it had
                            // given the line for the shorter text when the text grew.
                            Item {
                                Layout.fillWidth: true
                                implicitHeight: unattendedLine.height
                                TextMetrics {
                                    id: unattendedMetrics
                                    font: unattendedLine.font
                                    text: unattendedLine.text
                                }
                                Text {
                                    id: unattendedLine
                                    objectName: "unattendedLine"
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(parent.width, Math.ceil(unattendedMetrics.advanceWidth) + 1)
                                    horizontalAlignment: Text.AlignRight
                                    wrapMode: Text.Wrap
                                    text: Ui.strings[ThisDevice.hasUnattendedPassphrase ? "dash.unattended_ready" : "dash.unattended_off"]
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(11)
                                    color: ThisDevice.hasUnattendedPassphrase ? ZRTheme.emerald : ZRTheme.slate
                                }
                            }
                        }
                        // Allowed, yet not accepted: why, in the system's words.
                        Text {
                            objectName: "listenerProblemLine"
                            Layout.fillWidth: true
                            visible: !!ThisDevice.hostListenerProblem
                            text: ThisDevice.hostListenerProblem
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: ZRFonts.font(11)
                            color: ZRTheme.rose
                        }
                    }
                }

                ZRGlassCard {
                    objectName: "quickConnectCard"
                    Layout.row: cardsRow.stacked ? 1 : 0
                    Layout.column: cardsRow.stacked ? 0 : 1
                    Layout.columnSpan: cardsRow.stacked ? 2 : 1
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    padding: 16
                    contentItem: ColumnLayout {
                        spacing: 11
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 20
                            ZRButtonLabel {
                                symbol: "bolt.fill"
                                text: Ui.strings["dash.quick_connect"]
                                font: ZRFonts.font(12.5, "semibold")
                                color: ZRTheme.purpleAccent
                            }
                            Item { Layout.fillWidth: true }
                            BusyIndicator {
                                objectName: "connectingSpinner"
                                visible: Session.connectionState === "connecting"
                                running: visible
                                implicitWidth: 20
                                implicitHeight: 20
                                padding: 0
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            ZRTextField {
                                id: targetField
                                objectName: "quickTargetField"
                                Layout.fillWidth: true
                                leftPadding: 11
                                rightPadding: 11
                                design: "monospaced"
                                placeholderText: Ui.strings["dash.enter_id_placeholder"]
                                text: Session.quickConnectInput
                                onTextEdited: Session.quickConnectInput = text
                                onAccepted: Session.connectToQuickTarget()
                            }
                            PrimaryGradientButton {
                                objectName: "quickConnectButton"
                                enabled: !page.quickTargetBlank
                                text: Ui.strings["dash.connect"]
                                onClicked: Session.connectToQuickTarget()
                            }
                        }
                        ZRPasswordField {
                            objectName: "quickPassphraseField"
                            Layout.fillWidth: true
                            placeholder: Ui.strings["dash.unattended_pass_placeholder"]
                            text: Session.quickConnectPassphrase
                            entry.onTextEdited: Session.quickConnectPassphrase = entry.text
                            fontSize: 12
                            verticalPadding: 6
                            onSubmit: Session.connectToQuickTarget()
                        }
                    }
                }
            }

            // Counts at a glance; they never follow the search.
            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                KpiCard {
                    objectName: "onlineTile"
                    title: Ui.strings["dash.online_devices"]
                    value: String(Devices.onlineCount)
                    icon: "bolt.horizontal.circle.fill"
                    tint: ZRTheme.emerald
                }
                KpiCard {
                    objectName: "totalTile"
                    title: Ui.strings["dash.total_devices"]
                    value: String(Devices.all.count)
                    icon: "desktopcomputer"
                    tint: ZRTheme.cyanAccent
                }
                KpiCard {
                    objectName: "sessionsTile"
                    title: Ui.strings["dash.recent_sessions"]
                    value: String(Security.sessionHistoryCount)
                    icon: "clock.arrow.circlepath"
                    tint: ZRTheme.purpleAccent
                }
            }

            // Saved devices and the search.
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: Ui.strings["dash.saved_devices"]
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: ZRFonts.font(15, "semibold")
                    color: "white"
                }
                ZRSearchBox {
                    objectName: "dashboardSearch"
                    fieldWidth: 210
                }
            }

            DeviceGrid {
                objectName: "dashboardGrid"
                visible: Devices.filtered.count > 0
                Layout.fillWidth: true
                devices: Devices.filtered
            }

            ZRGlassCard {
                objectName: "emptyDevicesView"
                visible: Devices.filtered.count === 0
                Layout.fillWidth: true
                padding: 20
                contentItem: ColumnLayout {
                    spacing: 12
                    Item { Layout.preferredHeight: 30 }
                    ZRSymbol {
                        Layout.alignment: Qt.AlignHCenter
                        name: "macbook.and.iphone"
                        size: 36
                        gradient: ZRTheme.cyanPurpleGradient
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 420
                        text: Ui.strings["dash.no_devices_title"]
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        font: ZRFonts.font(15, "semibold")
                        color: "white"
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.fillWidth: true
                        Layout.maximumWidth: 420
                        text: Ui.strings["dash.no_devices_desc"]
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        font: ZRFonts.font(12.5)
                        color: ZRTheme.slate
                    }
                    SubtleDarkButton {
                        objectName: "emptyAddDeviceButton"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 4
                        text: Ui.strings["dash.add_device"]
                        onClicked: Ui.showAddDeviceSheet = true
                    }
                    Item { Layout.preferredHeight: 30 }
                }
            }
        }
    }

    SheetHost {
        id: hostSetupHost
        objectName: "hostSetupSheet"
        item: page.showHostSetupSheet
        content: Component { HostSetupSheet { onCloseRequested: page.showHostSetupSheet = false } }
        onDismissRequested: page.showHostSetupSheet = false
    }
}
