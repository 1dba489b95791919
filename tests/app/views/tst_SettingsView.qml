import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The settings page over the real application state: its sections, the controls that write
// settings, the passphrase, the identity and the connection ports.
Item {
    id: root
    width: 980
    height: 720

    // The window's canvas, under the pictures.
    Rectangle {
        anchors.fill: parent
        color: ZRTheme.canvasBg
    }

    Component {
        id: pageComponent
        SettingsView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "SettingsView"
        when: windowShown

        function init() {
            Ui.setManualLanguage("en")
            rig.run()
        }

        function openPage(section) {
            const page = createTemporaryObject(pageComponent, root)
            verify(page)
            if (section) {
                mouseClick(findChild(page, "section_" + section))
            }
            return page
        }

        // Types as a person would: the field's text replaced key by key.
        function typeInto(input, text) {
            const field = input.field || input.entry
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function eventsWith(message) {
            return Security.recentAuditEvents.filter(e => e.headline.indexOf(message) >= 0)
        }

        function test_sections() {
            const page = openPage()
            const order = ["general", "devices", "security", "privacy", "connection", "display",
                           "fileTransfer", "clipboard", "language", "about"]
            const heading = findChild(page, "sectionTitle")
            compare(heading.text, "General")
            for (const raw of order) {
                const row = findChild(page, "section_" + raw)
                verify(row, raw)
                mouseClick(row)
                compare(page.selectedSection, raw)
                verify(row.selected)
            }
            compare(heading.text, "About")
            compare(findChild(page, "versionLine").text, "Zorvane 1.0.8 (Linux \u00B7 V3)")
        }

        function test_generalWritesAtOnce() {
            const page = openPage("general")
            typeInto(findChild(page, "deviceNameField"), "Studio Box")
            rig.run()
            compare(ThisDevice.deviceDisplayName, "Studio Box")

            // The toggle asks the state, which stores, restarts and tells with its own toast.
            const before = ThisDevice.allowIncomingConnections
            mouseClick(findChild(page, "allowIncomingToggle"))
            rig.run()
            compare(ThisDevice.allowIncomingConnections, !before)
            compare(Ui.toastIsError, false)
            ThisDevice.toggleIncomingAccess(before)
            rig.run()

            const login = findChild(page, "launchAtLoginToggle")
            mouseClick(login)
            rig.run()
            compare(Security.launchAtLoginEnabled, true)
            compare(Ui.toastMessage, "Updated Launch at Login")
            verify(login.checked)
            mouseClick(login)
            rig.run()
            compare(Security.launchAtLoginEnabled, false)

            // A login entry that cannot be written: an error toast, and the box shows the truth.
            rig.blockAutostart()
            mouseClick(login)
            rig.run()
            compare(Security.launchAtLoginEnabled, false)
            verify(!login.checked)
            compare(Ui.toastIsError, true)
            compare(Ui.toastMessage, "Enable Zorvane in Settings \u2192 Startup Applications")
        }

        function test_passphrase_data() {
            return [
                { tag: "empty", text: "", ok: false },
                { tag: "nine characters", text: "abcdefghi", ok: false },
                { tag: "ten with blanks", text: " abc def  ", ok: true },
                { tag: "long", text: "correct horse battery staple", ok: true }
            ]
        }
        function test_passphrase(data) {
            const page = openPage("security")
            const field = findChild(page, "passphraseField")
            const feedback = findChild(page, "passphraseFeedback")
            const before = eventsWith("Unattended passphrase updated").length
            typeInto(field, data.text)
            mouseClick(findChild(page, "setPassphraseButton"))
            rig.settle() // the key is derived off the GUI thread
            verify(feedback.visible)
            if (data.ok) {
                compare(feedback.text, "Unattended passphrase updated securely in the keyring.")
                compare(String(feedback.color), String(ZRTheme.emerald))
                compare(field.text, "")
                rig.settle()
                verify(ThisDevice.hasUnattendedPassphrase)
                compare(eventsWith("Unattended passphrase updated (PBKDF2-SHA256)").length, before + 1)
                compare(eventsWith("Unattended passphrase updated")[0].severity, "info")
                verify(findChild(page, "clearPassphraseButton").visible)
                if (data.tag === "long") {
                    for (const lang of ["en", "vi"]) {
                        Ui.setManualLanguage(lang)
                        rig.run()
                        waitForRendering(page)
                        grabImage(page).save(rig.artifactPath("settings_passphrase_saved_" + lang + ".png"))
                    }
                    Ui.setManualLanguage("en")
                    rig.run()
                }

                mouseClick(findChild(page, "clearPassphraseButton"))
                verify(!feedback.visible)
                rig.settle()
                verify(!ThisDevice.hasUnattendedPassphrase)
                verify(!findChild(page, "clearPassphraseButton").visible)
                compare(Security.recentAuditEvents[0].headline, "[SECURITY] Unattended access disabled")
            } else {
                compare(feedback.text, "Passphrase must be at least 10 characters.")
                compare(String(feedback.color), String(ZRTheme.rose))
                compare(field.text, data.text)
                compare(eventsWith("Unattended passphrase updated").length, before)
            }
        }

        function test_rotateIdentityReregistersWithRelay() {
            rig.useRelay()
            const oldID = ThisDevice.deviceID
            tryVerify(function () { rig.run(); return rig.relayKnows(oldID) }, 10000)
            const page = openPage("devices")
            const keyLine = findChild(page, "publicKeyLine")
            const oldKey = keyLine.text
            // 32 bytes in standard Base64: 44 characters, the last a pad.
            const key = oldKey.replace("Public Key (Ed25519): ", "")
            compare(key.length, 44)
            compare(key[43], "=")

            mouseClick(findChild(page, "rotateIdentityButton"))
            tryVerify(function () { rig.run(); return ThisDevice.deviceID !== oldID }, 20000)
            verify(keyLine.text !== oldKey)
            compare(findChild(page, "deviceIDLine").text, "This Computer ID: " + ThisDevice.deviceID)
            compare(Security.recentAuditEvents.filter(e => e.headline === "[SECURITY] Device Ed25519 identity rotated"
                                                 && e.severity === "warning").length, 1)
            // Peers reach the new ID through the relay at once.
            tryVerify(function () { rig.run(); return rig.relayKnows(ThisDevice.deviceID) }, 10000)
            rig.stopRelay()
        }

        function test_privacyMetrics() {
            rig.trackUsage(4, 3, 125.9)
            const page = openPage("privacy")
            const line = findChild(page, "metricsLine")
            verify(line.text.indexOf("3/4 connections succeeded \u00B7 ") > 0, line.text)
            verify(line.text.indexOf(" 125s total session time") > 0 || line.text.indexOf("\u00B7 125s total") > 0,
                   line.text)
            mouseClick(findChild(page, "analyticsToggle"))
            rig.run()
            compare(Settings.localAnalyticsEnabled, false)
            mouseClick(findChild(page, "analyticsToggle"))
            rig.run()
            compare(Settings.localAnalyticsEnabled, true)
        }

        function test_savePorts_data() {
            return [
                { tag: "both", relay: "443", direct: "50000", relayAfter: 443, directAfter: 50000, skipped: "" },
                { tag: "relay too big", relay: "70000", direct: "50001", relayAfter: -1, directAfter: 50001,
                  skipped: "relay port \u201C70000\u201D" },
                { tag: "relay blank", relay: " 443", direct: "50002", relayAfter: -1, directAfter: 50002,
                  skipped: "relay port" },
                { tag: "relay letters", relay: "44x", direct: "50003", relayAfter: -1, directAfter: 50003,
                  skipped: "relay port" },
                { tag: "relay empty", relay: "", direct: "50004", relayAfter: -1, directAfter: 50004,
                  skipped: "relay port \u201C\u201D" },
                { tag: "plus sign", relay: "+443", direct: "50005", relayAfter: 443, directAfter: 50005, skipped: "" },
                { tag: "minus zero", relay: "-0", direct: "50006", relayAfter: 0, directAfter: 50006, skipped: "" },
                { tag: "minus five", relay: "-5", direct: "50007", relayAfter: -1, directAfter: 50007,
                  skipped: "relay port" },
                { tag: "direct in use", relay: "443", direct: "busy", relayAfter: 443, directAfter: -1,
                  skipped: "direct port" }
            ]
        }
        function test_savePorts(data) {
            const page = openPage("connection")
            const relayBefore = rig.relayPort()
            const directBefore = rig.directListenPort()
            compare(findChild(page, "relayPortField").text, String(relayBefore))
            compare(findChild(page, "directPortField").text, String(directBefore))
            const direct = data.direct === "busy" ? String(rig.occupyPort()) : data.direct
            typeInto(findChild(page, "relayPortField"), data.relay)
            typeInto(findChild(page, "directPortField"), direct)
            mouseClick(findChild(page, "savePortsButton"))
            rig.run()
            compare(rig.relayPort(), data.relayAfter < 0 ? relayBefore : data.relayAfter)
            compare(rig.directListenPort(), data.directAfter < 0 ? directBefore : data.directAfter)
            if (data.skipped === "") {
                compare(Ui.toastMessage, "Connection settings saved & Relay restarted!")
                compare(Ui.toastIsError, false)
            } else {
                verify(Ui.toastMessage.indexOf(data.skipped) >= 0, Ui.toastMessage)
                compare(Ui.toastIsError, true)
            }
            // What was typed stays as typed.
            compare(findChild(page, "relayPortField").text, data.relay)
        }

        function test_displayFileClipboardLanguage() {
            const page = openPage("display")
            for (const preset of ["high", "balanced", "lowBandwidth", "auto"]) {
                mouseClick(findChild(page, "quality_" + preset))
                rig.run()
                compare(Settings.defaultQuality, preset)
            }

            mouseClick(findChild(page, "section_fileTransfer"))
            Settings.maxFileSizeMB = 250
            rig.run()
            mouseClick(findChild(page, "fileSizeUp"))
            rig.run()
            compare(Settings.maxFileSizeMB, 275)
            mouseClick(findChild(page, "fileSizeDown"))
            mouseClick(findChild(page, "fileSizeDown"))
            rig.run()
            compare(Settings.maxFileSizeMB, 225)
            compare(findChild(page, "maxFileSizeLabel").text, "Maximum Single File Size (MB): 225 MB")
            // The folder the files really go to.
            compare(findChild(page, "destinationLine").text,
                "Destination folder: " + rig.receivedFolder() + " (non-overwriting, SHA-256 verified)")
            for (const lang of ["en", "vi"]) {
                Ui.setManualLanguage(lang)
                rig.run()
                waitForRendering(page)
                grabImage(page).save(rig.artifactPath("settings_file_transfer_" + lang + ".png"))
            }
            Ui.setManualLanguage("en")
            rig.run()
            Settings.maxFileSizeMB = 2035
            rig.run()
            mouseClick(findChild(page, "fileSizeUp"))
            rig.run()
            compare(Settings.maxFileSizeMB, 2048)
            Settings.maxFileSizeMB = 10
            rig.run()
            verify(!findChild(page, "fileSizeDown").enabled)

            mouseClick(findChild(page, "section_clipboard"))
            const sync = Settings.clipboardSyncEnabled
            mouseClick(findChild(page, "clipboardToggle"))
            rig.run()
            compare(Settings.clipboardSyncEnabled, !sync)

            mouseClick(findChild(page, "section_language"))
            mouseClick(findChild(page, "language_vi"))
            rig.run()
            compare(Ui.language, "vi")
            compare(findChild(page, "sectionTitle").text, "Ngôn ngữ")
            compare(findChild(page, "language_vi").text, "Tiếng Việt")
            compare(findChild(page, "language_en").text, "English")
            mouseClick(findChild(page, "language_en"))
            rig.run()
            compare(Ui.language, "en")
        }

        function test_setupPermissionsOpensSheet() {
            const page = openPage("security")
            mouseClick(findChild(page, "setupPermissionsButton"))
            verify(Ui.showPermissionsSheet)
            Ui.showPermissionsSheet = false
        }
    }
}
