import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The connect-with-password sheet: when it may connect, and what it stores and sends.
Item {
    id: root
    width: 520
    height: 360

    Component {
        id: sheetComponent
        ConnectPromptSheet {}
    }

    TestCase {
        id: testCase
        name: "ConnectPromptSheet"
        when: windowShown

        readonly property var target: ({ id: "ZN-300-400-500", name: "Found Nearby", osVersion: "macOS", architecture: "arm64",
                                         status: "online", isFavorite: false, isTrusted: false, directHost: "127.0.0.1",
                                         directPort: 1, notes: "", isLocalMachine: false })

        function init() {
            rig.setSession("offline", "idle")
            rig.clearDevices()
            Ui.setManualLanguage("en")
            rig.promptForRecord(target)
            rig.run()
        }
        function cleanup() {
            Ui.clearConnectPromptDevice()
        }

        function open(device) {
            return createTemporaryObject(sheetComponent, root, { device: device || Ui.connectPromptDevice })
        }

        function test_whenConnectIsEnabled_data() {
            return [
                { tag: "empty", text: "", enabled: false },
                { tag: "spaces and tabs", text: " \t\u00A0 ", enabled: false },
                { tag: "line breaks only", text: "\n\n", enabled: true },
                { tag: "a password", text: " pass word ", enabled: true },
            ]
        }
        function test_whenConnectIsEnabled(data) {
            const sheet = open()
            findChild(sheet, "passwordField").entry.text = data.text
            compare(findChild(sheet, "connectWithPasswordButton").enabled, data.enabled)
        }

        function test_lineBreaksOnlySubmitNothing() {
            const other = Object.assign({}, target, { id: "ZN-LINE-BREAKS" })
            rig.promptForRecord(other)
            const sheet = open(other)
            findChild(sheet, "passwordField").entry.text = "\n\n"
            mouseClick(findChild(sheet, "connectWithPasswordButton"))
            compare(rig.savedDeviceCount(), 0)
            compare(Ui.connectPromptDevice.id, other.id) // still open
            verify(rig.lastAttemptedID() !== other.id) // and no attempt
        }

        function test_savingStoresTheDeviceAndTrimmedPasswordThenConnects() {
            const sheet = open()
            verify(findChild(sheet, "savePasswordSwitch").checked)
            findChild(sheet, "passwordField").entry.text = "  pass word \n"
            findChild(sheet, "passwordField").entry.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(rig.savedDevice(target.id).name, "Found Nearby")
            // The secret store is written off the GUI thread.
            tryVerify(function () { rig.run(); return rig.storedPassword(target.id) === "pass word" }, 5000)
            compare(Ui.connectPromptDevice, undefined)
            compare(rig.lastAttemptedID(), target.id)
        }

        function test_withoutSavingNothingIsStored() {
            rig.storePassword(target.id, "earlier one")
            const sheet = open()
            findChild(sheet, "savePasswordSwitch").checked = false
            findChild(sheet, "passwordField").entry.text = "new one"
            mouseClick(findChild(sheet, "connectWithPasswordButton"))
            compare(rig.savedDeviceCount(), 0)
            compare(rig.storedPassword(target.id), "earlier one")
            compare(Ui.connectPromptDevice, undefined)
            rig.storePassword(target.id, "")
        }

        function test_aTypedTargetIsSavedUnderItsNormalisedID() {
            const typed = Object.assign({}, target, { id: " zn-300-400-501 ", name: " zn-300-400-501 " })
            rig.promptForRecord(typed)
            const sheet = open(typed)
            findChild(sheet, "passwordField").entry.text = "secret"
            mouseClick(findChild(sheet, "connectWithPasswordButton"))
            compare(rig.savedDevice("ZN-300-400-501").name, "ZN-300-400-501")
            tryVerify(function () { rig.run(); return rig.storedPassword("ZN-300-400-501") === "secret" }, 5000)
            compare(rig.lastAttemptedID(), "ZN-300-400-501")
        }

        function test_manualApprovalStoresAndSendsNothingTyped() {
            const sheet = open()
            findChild(sheet, "passwordField").entry.text = "typed but unused"
            mouseClick(findChild(sheet, "manualApprovalButton"))
            compare(Ui.connectPromptDevice, undefined)
            compare(rig.savedDeviceCount(), 0)
            compare(rig.storedPassword(target.id), "")
            compare(rig.lastAttemptedID(), target.id)
        }

        function test_titleInBothLanguages() {
            let sheet = open()
            compare(findChild(sheet, "promptTitle").text, "Connect to Found Nearby")
            Ui.setManualLanguage("vi")
            rig.run()
            compare(findChild(sheet, "promptTitle").text, "Kết nối tới Found Nearby")
            compare(findChild(sheet, "promptTitle").textFormat, Text.PlainText)
        }
    }
}
