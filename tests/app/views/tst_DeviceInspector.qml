import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The inspector column: what it shows for the selection and what its actions do.
Item {
    id: root
    width: 295
    height: 900

    Component {
        id: viewComponent
        DeviceInspectorView { anchors.fill: parent }
    }

    TestCase {
        id: testCase
        name: "DeviceInspector"
        when: windowShown

        function device(id, fields) {
            return Object.assign({ id: id, name: "Mac " + id, osVersion: "macOS", architecture: "arm64", status: "offline",
                                   isFavorite: false, isTrusted: false, notes: "", isLocalMachine: false }, fields || {})
        }
        function row(view, name) { return findChild(findChild(view, name), "value").text }

        function init() {
            rig.clearDevices()
            rig.setSession("offline", "idle")
            Devices.selectedDeviceID = ""
            Ui.setManualLanguage("en")
            rig.run()
        }

        function test_emptyStateForNoOrUnknownSelection() {
            const view = createTemporaryObject(viewComponent, root)
            verify(findChild(view, "inspectorEmpty").visible)
            Devices.selectedDeviceID = "ZN-NOT-THERE"
            verify(findChild(view, "inspectorEmpty").visible)
        }

        function test_thisMachineHasDetailsButNoActions() {
            const view = createTemporaryObject(viewComponent, root)
            Devices.selectedDeviceID = ThisDevice.deviceID
            verify(findChild(view, "inspectorDevice").visible)
            verify(!findChild(view, "quickActions").visible)
            compare(row(view, "rowEndpoint"), "127.0.0.1:" + rig.directListenPort())
        }

        // Last seen is written as the interface's language writes dates, in either language.
        function test_lastSeenInTheLanguagesLocale_data() {
            return [{ tag: "en" }, { tag: "vi" }]
        }
        function test_lastSeenInTheLanguagesLocale(data) {
            Ui.setManualLanguage(data.tag)
            rig.run()
            rig.saveDeviceRecord(device("ZN-7"))
            Devices.selectedDeviceID = "ZN-7"
            const view = createTemporaryObject(viewComponent, root)
            const seen = findChild(view, "lastSeenRow")
            const when = Devices.selectedDevice.lastSeen
            const locale = Qt.locale(Ui.localeName)
            compare(locale.name.substring(0, 2), data.tag)
            compare(seen.value, when.toLocaleDateString(locale, Locale.ShortFormat) + " "
                                + when.toLocaleTimeString(locale, Locale.ShortFormat))
            waitForRendering(view)
            grabImage(view).save(rig.artifactPath("inspector_" + data.tag + ".png"))
        }

        function test_detailRows_data() {
            return [
                { tag: "no address", fields: {}, endpoint: "", trust: "Verify on Connect", revoke: false },
                { tag: "address without port", fields: { directHost: "10.0.0.9", isTrusted: true }, endpoint: "10.0.0.9:49810", trust: "Trusted", revoke: true },
                { tag: "address and port", fields: { directHost: "host.example", directPort: 2222 }, endpoint: "host.example:2222", trust: "Verify on Connect", revoke: false },
            ]
        }
        function test_detailRows(data) {
            rig.saveDeviceRecord(device("ZN-1", data.fields))
            Devices.selectedDeviceID = "ZN-1"
            const view = createTemporaryObject(viewComponent, root)
            compare(findChild(view, "rowEndpoint").visible, data.endpoint !== "")
            if (data.endpoint !== "")
                compare(row(view, "rowEndpoint"), data.endpoint)
            compare(row(view, "rowTrust"), Ui.strings[data.trust === "Trusted" ? "inspector.trusted" : "inspector.unverified"])
            compare(findChild(view, "revokeButton").visible, data.revoke)
            compare(row(view, "rowPassword"), "Not saved")
        }

        function test_actionsWorkOnTheShownDevice() {
            rig.storePassword("ZN-1", "saved one")
            rig.saveDeviceRecord(device("ZN-1", { isTrusted: true, status: "connected" }))
            Devices.selectedDeviceID = "ZN-1"
            const view = createTemporaryObject(viewComponent, root)
            rig.settle()
            compare(row(view, "rowPassword"), "Saved")
            compare(findChild(view, "inspectorStatus").status, "online")

            mouseClick(findChild(view, "favoriteButton"))
            rig.run()
            verify(rig.savedDevice("ZN-1").isFavorite)
            compare(findChild(view, "favoriteButton").text, "Unfavorite")

            mouseClick(findChild(view, "renameButton"))
            const field = findChild(findChild(view, "renamePrompt").contentItem, "renameField")
            compare(field.text, "Mac ZN-1")
            field.text = "   "
            field.textEdited()
            mouseClick(findChild(findChild(view, "renamePrompt").contentItem, "renameSave"))
            rig.run()
            compare(rig.savedDevice("ZN-1").name, "Mac ZN-1") // a blank name changes nothing
            mouseClick(findChild(view, "renameButton"))
            field.text = "<i>Renamed</i>"
            field.textEdited()
            mouseClick(findChild(findChild(view, "renamePrompt").contentItem, "renameSave"))
            rig.run()
            compare(findChild(view, "inspectorName").text, "<i>Renamed</i>")
            compare(findChild(view, "inspectorName").textFormat, Text.PlainText)

            const toastBefore = Ui.toastMessage
            mouseClick(findChild(view, "revokeButton"))
            rig.run()
            verify(!rig.savedDevice("ZN-1").isTrusted)
            compare(Ui.toastMessage, toastBefore) // no toast here

            mouseClick(findChild(view, "editButton"))
            compare(Ui.editingDevice.id, "ZN-1")
            Ui.clearEditingDevice()

            mouseClick(findChild(view, "removeButton"))
            rig.run()
            compare(rig.savedDevice("ZN-1"), undefined)
            compare(Devices.selectedDeviceID, "")
            verify(findChild(view, "inspectorEmpty").visible)
        }
    }
}
