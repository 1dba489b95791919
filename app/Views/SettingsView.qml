import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The settings page: the list of sections on the left, the chosen section's cards on the right.
// Most controls write their setting at once; the two port fields wait for Save. What is typed
// here (a passphrase, the port texts) and the chosen section live only as long as the page.
Item {
    id: root

    readonly property var sections: [
        { raw: "general", titleKey: "settings.general", icon: "slider.horizontal.3" },
        { raw: "devices", titleKey: "settings.devices", icon: "desktopcomputer" },
        { raw: "security", titleKey: "settings.security", icon: "lock.shield" },
        { raw: "privacy", titleKey: "settings.privacy", icon: "hand.raised" },
        { raw: "connection", titleKey: "settings.connection", icon: "network" },
        { raw: "display", titleKey: "settings.display", icon: "display" },
        { raw: "fileTransfer", titleKey: "settings.file_transfer", icon: "doc.badge.arrow.up" },
        { raw: "clipboard", titleKey: "settings.clipboard", icon: "doc.on.clipboard" },
        { raw: "language", titleKey: "settings.language", icon: "globe" },
        { raw: "about", titleKey: "settings.about", icon: "info.circle" }
    ]

    property string selectedSection: "general"
    property string newPassphrase: ""
    property string passphraseFeedback: ""
    property bool passphraseIsError: false
    property string directPortText: ""
    property string relayPortText: ""

    function sectionFor(raw) {
        for (let i = 0; i < sections.length; ++i) {
            if (sections[i].raw === raw)
                return sections[i]
        }
        return null
    }

    // Texts looked up when the answer arrives; a later change of language leaves them be.
    function setPassphrase() {
        ThisDevice.setUnattendedPassphrase(newPassphrase)
    }
    function clearPassphrase() {
        passphraseFeedback = ""
        ThisDevice.clearUnattendedPassphrase()
    }
    function savePorts() {
        ThisDevice.saveConnectionPorts(relayPortText, directPortText)
    }

    Connections {
        target: ThisDevice
        function onPassphraseFinished(ok) {
            if (ok) {
                root.newPassphrase = ""
                root.passphraseIsError = false
                root.passphraseFeedback = Ui.strings["settings.passphrase_saved"]
            } else {
                root.passphraseIsError = true
                root.passphraseFeedback = Ui.strings["settings.passphrase_too_short"]
            }
        }
    }

    Component.onCompleted: {
        directPortText = String(ThisDevice.directListenPort)
        relayPortText = String(Settings.relayPort)
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sectionList"
            Layout.preferredWidth: 195
            Layout.fillHeight: true
            color: ZRTheme.withAlpha(ZRTheme.sidebarBg, 0.6)

            Column {
                anchors.fill: parent
                anchors.margins: 14
                spacing: 4

                Text {
                    objectName: "settingsTitle"
                    leftPadding: 12
                    rightPadding: 12
                    bottomPadding: 10
                    text: Ui.strings["nav.settings"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(18, "bold", "rounded")
                    color: "white"
                }
                Repeater {
                    model: root.sections
                    delegate: AbstractButton {
                        id: row
                        required property var modelData
                        readonly property bool selected: root.selectedSection === modelData.raw
                        objectName: "section_" + modelData.raw
                        width: parent.width
                        leftPadding: 10
                        rightPadding: 10
                        topPadding: 7
                        bottomPadding: 7
                        onClicked: root.selectedSection = modelData.raw
                        contentItem: Row {
                            spacing: 9
                            Item {
                                width: 18
                                height: title.height
                                ZRSymbol {
                                    anchors.centerIn: parent
                                    name: row.modelData.icon
                                    size: 12.5
                                    color: row.selected ? ZRTheme.cyanAccent : ZRTheme.slate
                                }
                            }
                            Text {
                                id: title
                                width: row.availableWidth - 27
                                elide: Text.ElideRight
                                text: Ui.strings[row.modelData.titleKey]
                                textFormat: Text.PlainText
                                font: ZRFonts.font(12.5, row.selected ? "semibold" : "medium")
                                color: row.selected ? "white" : Qt.rgba(1, 1, 1, 0.75)
                            }
                        }
                        background: Rectangle {
                            radius: 8
                            color: row.selected ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.22) : "transparent"
                            ZRFocusRing {
                                visible: row.visualFocus
                                radius_: 8
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: ZRTheme.glassBorder
        }

        ScrollView {
            id: scroller
            objectName: "sectionScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            contentHeight: content.implicitHeight + 48
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            Column {
                id: content
                x: 24
                y: 24
                width: scroller.availableWidth - 48
                spacing: 16

                Text {
                    objectName: "sectionTitle"
                    text: Ui.strings[root.sectionFor(root.selectedSection).titleKey]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(20, "bold", "rounded")
                    color: "white"
                }
                Loader {
                    objectName: "sectionContent"
                    width: content.width
                    sourceComponent: ({
                        "general": generalSection,
                        "devices": devicesSection,
                        "security": securitySection,
                        "privacy": privacySection,
                        "connection": connectionSection,
                        "display": displaySection,
                        "fileTransfer": fileSection,
                        "clipboard": clipboardSection,
                        "language": languageSection,
                        "about": aboutSection
                    })[root.selectedSection]
                }
            }
        }
    }

    Component {
        id: generalSection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 14
                ZRTextInput {
                    objectName: "deviceNameField"
                    width: parent.width
                    label: Ui.strings["settings.device_name"]
                    labelSize: 12
                    padding_: 9
                    placeholder: "Linux"
                    text: ThisDevice.deviceDisplayName
                    onEdited: (text) => ThisDevice.setDeviceDisplayName(text)
                }
                ZRToggle {
                    objectName: "allowIncomingToggle"
                    width: parent.width
                    text: Ui.strings["settings.allow_remote_access"]
                    shown: ThisDevice.allowIncomingConnections
                    onToggled: (value) => ThisDevice.toggleIncomingAccess(value)
                }
                ZRToggle {
                    objectName: "launchAtLoginToggle"
                    width: parent.width
                    text: Ui.strings["settings.launch_at_login"]
                    shown: Security.launchAtLoginEnabled
                    onToggled: (value) => Security.setLaunchAtLogin(value)
                }
            }
        }
    }

    Component {
        id: devicesSection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 10
                Text {
                    objectName: "deviceIDLine"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "This Computer ID: " + ThisDevice.deviceID
                    textFormat: Text.PlainText
                    font: ZRFonts.font(14, "bold", "monospaced")
                    color: "white"
                }
                TextEdit {
                    objectName: "publicKeyLine"
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: "Public Key (Ed25519): " + ThisDevice.publicKeyBase64
                    textFormat: TextEdit.PlainText
                    font: ZRFonts.font(11, "regular", "monospaced")
                    color: ZRTheme.slate
                    selectionColor: ZRTheme.withAlpha(ZRTheme.emerald, 0.45)
                }
                SubtleDarkButton {
                    objectName: "rotateIdentityButton"
                    destructive: true
                    text: Ui.strings["settings.regenerate_identity"]
                    onClicked: ThisDevice.rotateIdentity()
                }
            }
        }
    }

    Component {
        id: securitySection
        Column {
            spacing: 16
            ZRGlassCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 14
                    Text {
                        text: Ui.strings["settings.unattended_title"]
                        textFormat: Text.PlainText
                        font: ZRFonts.font(14, "semibold")
                        color: "white"
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: Ui.strings["settings.unattended_desc"]
                        textFormat: Text.PlainText
                        font: ZRFonts.font(12)
                        color: ZRTheme.slate
                    }
                    ZRPasswordField {
                        objectName: "passphraseField"
                        width: Math.min(parent.width, 420)
                        placeholder: Ui.strings["settings.passphrase_placeholder"]
                        borderColor: ZRTheme.glassBorder
                        fontSize: 13
                        verticalPadding: 8
                        text: root.newPassphrase
                        entry.onTextEdited: root.newPassphrase = entry.text
                    }
                    Text {
                        objectName: "passphraseFeedback"
                        width: parent.width
                        wrapMode: Text.Wrap
                        visible: root.passphraseFeedback !== ""
                        text: root.passphraseFeedback
                        textFormat: Text.PlainText
                        font: ZRFonts.font(12)
                        color: root.passphraseIsError ? ZRTheme.rose : ZRTheme.emerald
                    }
                    Row {
                        spacing: 10
                        PrimaryGradientButton {
                            objectName: "setPassphraseButton"
                            compact: true
                            text: Ui.strings["settings.set_passphrase"]
                            onClicked: root.setPassphrase()
                        }
                        SubtleDarkButton {
                            objectName: "clearPassphraseButton"
                            visible: ThisDevice.hasUnattendedPassphrase
                            destructive: true
                            text: Ui.strings["settings.clear_passphrase"]
                            onClicked: root.clearPassphrase()
                        }
                    }
                }
            }
            ZRGlassCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 8
                    SubtleDarkButton {
                        objectName: "setupPermissionsButton"
                        text: Ui.strings["perm.setup_btn"]
                        onClicked: Ui.showPermissionsSheet = true
                    }
                }
            }
        }
    }

    Component {
        id: privacySection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 12
                ZRToggle {
                    objectName: "analyticsToggle"
                    width: parent.width
                    text: Ui.strings["settings.analytics_enable"]
                    shown: Settings.localAnalyticsEnabled
                    onToggled: (value) => Settings.localAnalyticsEnabled = value
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: Ui.strings["settings.analytics_note"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12)
                    color: ZRTheme.slate
                }
                Rectangle {
                    width: parent.width
                    height: 1
                    color: ZRTheme.glassBorder
                }
                Text {
                    objectName: "metricsLine"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: Security.analyticsMetricsLine
                    textFormat: Text.PlainText
                    font: ZRFonts.font(11.5, "regular", "monospaced")
                    color: Qt.rgba(1, 1, 1, 0.8)
                }
            }
        }
    }

    Component {
        id: connectionSection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 14
                ZRToggle {
                    objectName: "relayToggle"
                    width: parent.width
                    text: "Enable Signaling / Relay Server"
                    shown: Settings.relayEnabled
                    onToggled: (value) => Settings.relayEnabled = value
                }
                Row {
                    width: parent.width
                    spacing: 12
                    ZRTextInput {
                        objectName: "relayHostField"
                        width: parent.width - 112
                        label: Ui.strings["settings.relay_host"]
                        placeholder: "relay.example.net"
                        text: Settings.relayHost
                        onEdited: (text) => Settings.relayHost = text
                    }
                    ZRTextInput {
                        objectName: "relayPortField"
                        width: 100
                        label: Ui.strings["settings.relay_port"]
                        placeholder: "49820"
                        text: root.relayPortText
                        onEdited: (text) => root.relayPortText = text
                    }
                }
                ZRToggle {
                    objectName: "relayTLSToggle"
                    width: parent.width
                    text: Ui.strings["settings.relay_tls"]
                    shown: Settings.relayUseTLS
                    onToggled: (value) => Settings.relayUseTLS = value
                }
                ZRTextInput {
                    objectName: "directPortField"
                    width: 120
                    label: Ui.strings["settings.direct_port"]
                    placeholder: "49810"
                    text: root.directPortText
                    onEdited: (text) => root.directPortText = text
                }
                ZRToggle {
                    objectName: "autoReconnectToggle"
                    width: parent.width
                    text: Ui.strings["settings.auto_reconnect"]
                    shown: Settings.autoReconnect
                    onToggled: (value) => Settings.autoReconnect = value
                }
                PrimaryGradientButton {
                    objectName: "savePortsButton"
                    compact: true
                    text: Ui.strings["action.save"]
                    onClicked: root.savePorts()
                }
            }
        }
    }

    Component {
        id: displaySection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 12
                Text {
                    text: Ui.strings["settings.default_quality"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(13, "semibold")
                    color: "white"
                }
                Repeater {
                    model: Settings.qualityPresets
                    delegate: ZRRadio {
                        required property string modelData
                        objectName: "quality_" + modelData
                        text: Ui.strings["quality." + modelData]
                        checked: Settings.defaultQuality === modelData
                        onClicked: Settings.defaultQuality = modelData
                    }
                }
            }
        }
    }

    Component {
        id: fileSection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 12
                Row {
                    spacing: 12
                    Text {
                        objectName: "maxFileSizeLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: Ui.strings["settings.max_file_mb"] + ": " + Settings.maxFileSizeMB + " MB"
                        textFormat: Text.PlainText
                        font: ZRFonts.font(13)
                        color: "white"
                    }
                    SubtleDarkButton {
                        objectName: "fileSizeDown"
                        text: "\u2212"
                        enabled: Settings.maxFileSizeMB > 10
                        onClicked: Settings.stepMaxFileSizeMB(-1)
                    }
                    SubtleDarkButton {
                        objectName: "fileSizeUp"
                        text: "+"
                        enabled: Settings.maxFileSizeMB < 2048
                        onClicked: Settings.stepMaxFileSizeMB(1)
                    }
                }
                Text {
                    objectName: "destinationLine"
                    width: parent.width
                    wrapMode: Text.Wrap
                    // The folder the files really go to.
                    text: "Destination folder: ~/Downloads/ZR Remote (non-overwriting, SHA-256 verified)"
                        .replace("~/Downloads/ZR Remote", TransferActivity.receivedFilesFolder)
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12)
                    color: ZRTheme.slate
                }
            }
        }
    }

    Component {
        id: clipboardSection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 10
                ZRToggle {
                    objectName: "clipboardToggle"
                    width: parent.width
                    text: Ui.strings["settings.clipboard_enable"]
                    shown: Settings.clipboardSyncEnabled
                    onToggled: (value) => Settings.clipboardSyncEnabled = value
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: Ui.strings["settings.clipboard_privacy_note"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12)
                    color: ZRTheme.slate
                }
            }
        }
    }

    Component {
        id: languageSection
        ZRGlassCard {
            Column {
                width: parent.width
                spacing: 12
                Repeater {
                    model: [{ raw: "en", name: "English" }, { raw: "vi", name: "Tiếng Việt" }]
                    delegate: ZRRadio {
                        required property var modelData
                        objectName: "language_" + modelData.raw
                        text: modelData.name
                        checked: Ui.language === modelData.raw
                        onClicked: Ui.setManualLanguage(modelData.raw)
                    }
                }
            }
        }
    }

    Component {
        id: aboutSection
        ZRGlassCard {
            Row {
                spacing: 14
                ZRLogoMark {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 52
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        objectName: "versionLine"
                        text: "Zorvane 1.0.8 (Linux \u00B7 V3)"
                        textFormat: Text.PlainText
                        font: ZRFonts.font(16, "bold")
                        color: "white"
                    }
                    Text {
                        text: Ui.strings["app.tagline"]
                        textFormat: Text.PlainText
                        font: ZRFonts.font(12.5)
                        color: ZRTheme.cyanAccent
                    }
                }
            }
        }
    }
}
