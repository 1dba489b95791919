import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The home page over the real state: banners, the two cards, the counts and the grid.
Rectangle {
    id: root
    width: 1000
    height: 1400
    color: "#090a0c" // the window's canvas, which the page lets show through

    Component {
        id: pageComponent
        DashboardView { anchors.fill: parent }
    }
    Component {
        id: narrowPageComponent
        DashboardView { height: root.height }
    }

    TestCase {
        id: testCase
        name: "Dashboard"
        when: windowShown

        function device(id, fields) {
            return Object.assign({ id: id, name: "Mac " + id, osVersion: "macOS", architecture: "arm64", status: "offline",
                                   isFavorite: false, isTrusted: false, notes: "", isLocalMachine: false }, fields || {})
        }

        function init() {
            rig.setSession("offline", "idle")
            rig.setPeer("", "", "")
            rig.setLastError("")
            rig.clearDevices()
            Devices.searchText = ""
            Session.quickConnectInput = ""
            Session.quickConnectPassphrase = ""
            Ui.setManualLanguage("en")
            rig.run()
        }

        function open() {
            const page = createTemporaryObject(pageComponent, root)
            rig.settle()
            waitForRendering(page) // the layouts place their items
            return page
        }

        function test_bannersFollowTheEngine_data() {
            return [
                { tag: "hosting, connected", state: "connected", role: "host", error: "", host: true, failed: false },
                { tag: "controlling, connected", state: "connected", role: "controller", error: "", host: false, failed: false },
                { tag: "hosting, connecting", state: "connecting", role: "host", error: "", host: false, failed: false },
                { tag: "error with a message", state: "error", role: "idle", error: "Host refused", host: false, failed: true },
                { tag: "error without a message", state: "error", role: "idle", error: "", host: false, failed: false },
                { tag: "message left over, offline", state: "offline", role: "idle", error: "Host refused", host: false, failed: false },
            ]
        }
        function test_bannersFollowTheEngine(data) {
            const page = open()
            rig.setPeer("K7Q-4RM-2XW", "<b>Anna</b>", "482 913")
            rig.setLastError(data.error)
            rig.setSession(data.state, data.role)
            compare(findChild(page, "hostSessionBanner").visible, data.host)
            compare(findChild(page, "errorBanner").visible, data.failed)
            if (data.host) {
                const peer = findChild(page, "hostBannerPeer")
                compare(peer.text, "Connected \u00B7 <b>Anna</b> (K7Q-4RM-2XW)")
                compare(peer.textFormat, Text.PlainText)
            }
            if (data.failed)
                compare(findChild(page, "errorText").text, data.error)
        }

        // Pictures of the hosted-session banner, looked at in both languages.
        function test_hostSessionBannerPicture_data() {
            return [{ tag: "en", language: "en" }, { tag: "vi", language: "vi" }]
        }
        function test_hostSessionBannerPicture(data) {
            Ui.setManualLanguage(data.language)
            rig.run()
            const page = open()
            rig.setPeer("K7Q-4RM-2XW", "Anna's Laptop", "482 913")
            rig.setSession("connected", "host")
            waitForRendering(page)
            const picture = grabImage(root)
            compare(picture.width, root.width)
            picture.save(rig.artifactPath("dashboard-host-banner-" + data.language + ".png"))
        }

        function test_quickConnectButtonAndReturn() {
            const page = open()
            const button = findChild(page, "quickConnectButton")
            const field = findChild(page, "quickTargetField")
            verify(!button.enabled)
            field.forceActiveFocus()
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Space)
            compare(Session.quickConnectInput, "  ")
            verify(!button.enabled)
            keyClick(Qt.Key_Return)
            verify(Ui.toastIsError)
            compare(Ui.toastMessage, Ui.strings["err.invalid_id"])
            keyClick(Qt.Key_Z)
            verify(button.enabled)
        }

        function test_passphraseReturnConnectsLikeTheButton() {
            const page = open()
            Session.quickConnectInput = " zn-555-666-777 "
            const pass = findChild(page, "quickPassphraseField")
            pass.entry.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(Session.quickConnectPassphrase, "a")
            keyClick(Qt.Key_Return)
            compare(rig.lastAttemptedID(), "zn-555-666-777")
            // The card never clears what was typed.
            compare(Session.quickConnectInput, " zn-555-666-777 ")
            compare(Session.quickConnectPassphrase, "a")
        }

        function test_thisMachineCard() {
            const page = open()
            compare(findChild(page, "localDeviceID").text, ThisDevice.deviceID)
            verify(!findChild(page, "hostAliasLine").visible)
            ThisDevice.saveHostSetup("  Studio-Box ", "")
            rig.settle()
            verify(findChild(page, "hostAliasLine").visible)
            compare(findChild(page, "hostAliasLine").text, "Host: studio-box")
            const copy = findChild(page, "copyIDButton")
            compare(copy.text, "Copy ID")
            mouseClick(copy)
            compare(copy.text, "Copied")
            compare(findChild(page, "unattendedLine").text, Ui.strings["dash.unattended_off"])
            ThisDevice.saveHostSetup("", "")
            rig.settle()
            verify(!findChild(page, "hostAliasLine").visible)
        }

        // The unattended line names its state on one line, also when the state is read after
        // the page has drawn (as at every start), in both languages.
        function test_unattendedLineStaysOnOneLine_data() {
            // The page as wide as in a 1280-point window beside the sidebar and the inspector,
            // and wider.
            return [{ tag: "en, 759", lang: "en", width: 759 }, { tag: "vi, 759", lang: "vi", width: 759 },
                    { tag: "en, 1000", lang: "en", width: 1000 }, { tag: "vi, 1000", lang: "vi", width: 1000 }]
        }
        function test_unattendedLineStaysOnOneLine(data) {
            Ui.setManualLanguage(data.lang)
            // As at a start: the passphrase is stored, and the page is drawn before the state
            // has read the store.
            ThisDevice.clearUnattendedPassphrase()
            tryVerify(() => { rig.settle(); return !ThisDevice.hasUnattendedPassphrase })
            rig.storePassphrase("correct horse battery")
            const page = createTemporaryObject(narrowPageComponent, root, { width: data.width })
            const line = findChild(page, "unattendedLine")
            compare(line.text, Ui.strings["dash.unattended_off"])
            ThisDevice.refreshHostFacts()
            tryVerify(() => { rig.settle(); return ThisDevice.hasUnattendedPassphrase })
            waitForRendering(page)
            compare(line.text, Ui.strings["dash.unattended_ready"])
            compare(line.lineCount, 1, line.text + " at " + line.width)
            grabImage(page).save(rig.artifactPath("dashboard_unattended_" + data.lang + "_" + data.width + ".png"))
            ThisDevice.clearUnattendedPassphrase()
            tryVerify(() => { rig.settle(); return !ThisDevice.hasUnattendedPassphrase })
            waitForRendering(page)
            compare(line.text, Ui.strings["dash.unattended_off"])
            compare(line.lineCount, 1)
        }

        function test_allowIncomingSwitchAsksTheState() {
            const page = open()
            const toggle = findChild(page, "allowIncomingSwitch")
            const before = ThisDevice.allowIncomingConnections
            mouseClick(toggle, toggle.width - 10, toggle.height / 2)
            rig.run()
            compare(ThisDevice.allowIncomingConnections, !before)
            compare(toggle.checked, !before)
            compare(Ui.toastMessage, before ? "Incoming remote access paused" : "Incoming remote access enabled")
            mouseClick(toggle, toggle.width - 10, toggle.height / 2)
            rig.run()
            compare(ThisDevice.allowIncomingConnections, before)
        }

        function test_countsGridAndEmptyView() {
            const page = open()
            verify(findChild(page, "emptyDevicesView").visible)
            verify(!findChild(page, "dashboardGrid").visible)
            mouseClick(findChild(page, "emptyAddDeviceButton"))
            verify(Ui.showAddDeviceSheet)
            Ui.showAddDeviceSheet = false

            rig.saveDeviceRecord(device("ZN-1", { status: "connected" }))
            rig.saveDeviceRecord(device("ZN-2", { status: "online" }))
            rig.saveDeviceRecord(device("ZN-3"))
            const value = (name) => findChild(findChild(page, name), "kpiValue").text
            compare(value("onlineTile"), "2")
            compare(value("totalTile"), "3")
            compare(value("sessionsTile"), "0")
            verify(findChild(page, "dashboardGrid").visible)

            findChild(page, "dashboardSearch").field.text = "nothing like it"
            findChild(page, "dashboardSearch").field.textEdited()
            compare(Devices.searchText, "nothing like it")
            verify(findChild(page, "emptyDevicesView").visible)
            compare(value("totalTile"), "3") // the counts never follow the search
            Devices.searchText = "   "
            verify(findChild(page, "dashboardGrid").visible)
        }

        function test_gridColumnsFollowTheWidth_data() {
            return [
                { tag: "one column stretched to its maximum", width: 320, columns: 1, column: 300 },
                { tag: "one column", width: 240, columns: 1, column: 240 },
                { tag: "two columns", width: 470, columns: 2, column: 228 },
                { tag: "three columns", width: 760, columns: 3, column: (760 - 28) / 3 },
                { tag: "five columns", width: 1300, columns: 5, column: (1300 - 56) / 5 },
            ]
        }
        function test_gridColumnsFollowTheWidth(data) {
            rig.saveDeviceRecord(device("ZN-1"))
            rig.saveDeviceRecord(device("ZN-2"))
            rig.run()
            const grid = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Zorvane/Views/DeviceGrid.qml"), root,
                                               { width: data.width, devices: Devices.all })
            compare(grid.columns, data.columns)
            fuzzyCompare(grid.columnWidth, data.column, 0.01)
        }
    }
}
