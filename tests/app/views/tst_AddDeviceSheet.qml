import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The add-or-edit sheet as the user fills it in: what Save stores, and the saved password.
Item {
    id: root
    width: 520
    height: 640

    Component {
        id: sheetComponent
        AddDeviceSheet {}
    }

    TestCase {
        id: testCase
        name: "AddDeviceSheet"
        when: windowShown

        function init() {
            rig.clearDevices()
            Ui.setManualLanguage("en")
            Ui.showAddDeviceSheet = true
            rig.run()
        }

        function open(editing) {
            const sheet = createTemporaryObject(sheetComponent, root, { editing: editing || null })
            rig.settle()
            return sheet
        }

        function type(sheet, fieldName, text) {
            const field = findChild(sheet, fieldName)
            const entry = field.field !== undefined ? field.field : field.entry
            entry.text = text
        }

        function test_saveStoresTheNormalisedRecord_data() {
            return [
                { tag: "device ID with blanks, lower case", id: "  zn-123-456-789 ", name: "Office", port: "49810", host: "",
                  savedID: "ZN-123-456-789", savedName: "Office", savedPort: 49810, savedHost: undefined },
                { tag: "host alias", id: "MacMini-Office", name: "", port: "22", host: " 203.0.113.9 ",
                  savedID: "macmini-office", savedName: "macmini-office", savedPort: 22, savedHost: "203.0.113.9" },
                { tag: "ZR prefix, blank name, port above range", id: "zr-abc", name: "   ", port: "70000", host: "  ",
                  savedID: "ZR-ABC", savedName: "ZR-ABC", savedPort: 49810, savedHost: undefined },
                { tag: "name kept with its blanks, port with a blank", id: "ZN-1", name: " Home ", port: " 22", host: "",
                  savedID: "ZN-1", savedName: " Home ", savedPort: 49810, savedHost: undefined },
                { tag: "letters as port", id: "ZN-2", name: "X", port: "ssh", host: "",
                  savedID: "ZN-2", savedName: "X", savedPort: 49810, savedHost: undefined },
            ]
        }
        function test_saveStoresTheNormalisedRecord(data) {
            const sheet = open()
            type(sheet, "nameField", data.name)
            type(sheet, "deviceIDField", data.id)
            type(sheet, "directHostField", data.host)
            type(sheet, "directPortField", data.port)
            mouseClick(findChild(sheet, "saveButton"))
            const saved = rig.savedDevice(data.savedID)
            verify(saved !== undefined, "saved under " + data.savedID)
            compare(saved.name, data.savedName)
            compare(saved.directPort, data.savedPort)
            compare(saved.directHost, data.savedHost)
            compare(saved.status, "online")
            // A new device is taken to be a machine like this one (the rig's) until it says.
            compare(saved.osVersion, "Debian GNU/Linux 12 (bookworm)")
            compare(saved.architecture, "x86_64")
            verify(saved.isFavorite) // the toggle starts on
            verify(!saved.isTrusted)
            compare(Devices.selectedDeviceID, data.savedID)
            compare(Ui.toastMessage, "Saved Host " + data.savedName + "!")
            verify(!Ui.showAddDeviceSheet)
        }

        function test_blankIDKeepsSaveDisabled() {
            const sheet = open()
            const save = findChild(sheet, "saveButton")
            verify(!save.enabled)
            type(sheet, "deviceIDField", "   \t")
            verify(!save.enabled)
            mouseClick(save)
            compare(rig.savedDeviceCount(), 0)
            verify(Ui.showAddDeviceSheet)
            type(sheet, "deviceIDField", "ZN-5")
            verify(save.enabled)
        }

        function test_addingShowsNoClearButtonAndBulletPlaceholder() {
            const sheet = open()
            verify(!findChild(sheet, "clearSavedButton").visible)
            compare(findChild(sheet, "passwordField").placeholder, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022")
            compare(findChild(sheet, "sheetTitle").text, "Add Device")
            verify(findChild(sheet, "favoriteSwitch").checked)
        }

        function test_editingChangesTheIDAndKeepsTrustAndPassword() {
            const old = { id: "ZN-100-200-300", name: "Old", osVersion: "Debian", architecture: "x86_64", status: "offline",
                          isFavorite: false, isTrusted: true, publicKeyBase64: "S2V5", directHost: "10.0.0.2", directPort: 5000,
                          notes: "", isLocalMachine: false }
            rig.saveDeviceRecord(old)
            rig.storePassword(old.id, "old secret")
            Devices.editDevice(old.id)
            const sheet = open(Ui.editingDevice)
            compare(findChild(sheet, "sheetTitle").text, "Edit Host")
            compare(findChild(sheet, "deviceIDField").text, "ZN-100-200-300")
            compare(findChild(sheet, "directPortField").text, "5000")
            compare(findChild(sheet, "passwordField").text, "old secret")
            verify(findChild(sheet, "clearSavedButton").visible)
            compare(findChild(sheet, "passwordField").placeholder, "Enter password or tap eye to view\u2026")
            verify(!findChild(sheet, "favoriteSwitch").checked)

            type(sheet, "deviceIDField", "zn-100-200-301")
            mouseClick(findChild(sheet, "saveButton"))
            compare(rig.savedDevice("ZN-100-200-300"), undefined)
            compare(rig.storedPassword("ZN-100-200-300"), "")
            const moved = rig.savedDevice("ZN-100-200-301")
            verify(moved.isTrusted)
            compare(moved.publicKeyBase64, "S2V5")
            // What was known of the device stays.
            compare(moved.osVersion, "Debian")
            compare(moved.architecture, "x86_64")
            compare(rig.storedPassword("ZN-100-200-301"), "old secret")
            compare(Ui.editingDevice, undefined)
        }

        function test_emptyPasswordKeepsTheSavedOneAndClearDeletesIt() {
            const old = { id: "ZN-7", name: "Seven", osVersion: "macOS", architecture: "arm64", status: "online",
                          isFavorite: true, isTrusted: false, notes: "", isLocalMachine: false }
            rig.saveDeviceRecord(old)
            rig.storePassword(old.id, "seven secret")
            Devices.editDevice(old.id)
            let sheet = open(Ui.editingDevice)
            type(sheet, "passwordField", "")
            mouseClick(findChild(sheet, "saveButton"))
            compare(rig.storedPassword("ZN-7"), "seven secret")

            Devices.editDevice(old.id)
            sheet = open(Ui.editingDevice)
            mouseClick(findChild(sheet, "clearSavedButton"))
            compare(rig.storedPassword("ZN-7"), "")
            compare(Ui.toastMessage, "Cleared saved password")
            verify(!findChild(sheet, "clearSavedButton").visible)
            compare(findChild(sheet, "passwordField").text, "")
            verify(Ui.editingDevice !== undefined) // the sheet stays
            Ui.clearEditingDevice()
        }

        function test_theFavouriteToggleTakesEffectOnAnEdit() {
            const old = { id: "ZN-8", name: "Eight", osVersion: "macOS", architecture: "arm64", status: "online",
                          isFavorite: true, isTrusted: false, notes: "", isLocalMachine: false }
            rig.saveDeviceRecord(old)
            Devices.editDevice(old.id)
            const sheet = open(Ui.editingDevice)
            findChild(sheet, "favoriteSwitch").checked = false
            mouseClick(findChild(sheet, "saveButton"))
            verify(!rig.savedDevice("ZN-8").isFavorite)
        }

        function test_vietnameseTexts() {
            Ui.setManualLanguage("vi")
            rig.run()
            const sheet = open()
            type(sheet, "deviceIDField", "ZN-9")
            mouseClick(findChild(sheet, "saveButton"))
            compare(Ui.toastMessage, "Đã lưu Host ZN-9!")
        }
    }
}
