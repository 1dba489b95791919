import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The main window's columns, layers, toast and sheets over the real application state.
Item {
    id: root
    width: 1280
    height: 800

    MainWindowView {
        id: view
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "MainWindow"
        when: windowShown

        function near(actual, expected, what) {
            verify(Math.abs(actual - expected) < 0.51, `${what}: ${actual}, expected ${expected}`)
        }
        function sameColor(a, b, what) {
            verify(Qt.colorEqual(a, b), `${what}: ${a}, expected ${b}`)
        }
        function layerNamed(name) {
            return findChild(view, name)
        }
        function sheet(name) {
            return findChild(view, name)
        }

        function init() {
            Ui.selectedTab = "home"
            Session.showRemoteViewer = false
            Ui.showAddDeviceSheet = false
            Ui.showPermissionsSheet = false
            Ui.clearEditingDevice()
            Ui.clearConnectPromptDevice()
            rig.setPendingRequest("")
            rig.setSession("offline", "idle")
            Session.showRemoteViewer = false
            rig.advance(4000) // the last test's toast is gone
        }

        function test_columns_data() {
            return [
                { tag: "home", inspector: true },
                { tag: "devices", inspector: true },
                { tag: "sharing", inspector: false },
                { tag: "files", inspector: false },
                { tag: "sessions", inspector: false },
                { tag: "settings", inspector: false },
                { tag: "help", inspector: false }
            ]
        }
        function test_columns(data) {
            Ui.selectedTab = data.tag
            waitForRendering(view)
            const sidebar = findChild(view, "sidebar")
            const content = findChild(view, "mainContent")
            const inspector = findChild(view, "inspector")
            near(sidebar.width, 224, "sidebar")
            near(sidebar.height, view.height, "sidebar height")
            compare(view.showInspector, data.inspector)
            compare(inspector.visible, data.inspector)
            compare(findChild(view, "inspectorDivider").visible, data.inspector)
            if (data.inspector) {
                near(inspector.width, 295, "inspector")
                near(inspector.x + inspector.width, view.width, "inspector's right edge")
            }
            // The screen takes all the width the other columns leave.
            near(content.width, view.width - 224 - 1 - (data.inspector ? 296 : 0), "screen")
            verify(content.item !== null, "no screen for " + data.tag)
        }

        function test_sectionsAreBuiltAfreshEachTime() {
            const content = findChild(view, "mainContent")
            const first = content.item
            Ui.selectedTab = "home" // the same section: the same screen
            compare(content.item, first)
            Ui.selectedTab = "settings"
            verify(content.item !== first)
            Ui.selectedTab = "home"
            verify(content.item !== null && content.item !== first)
        }

        // Which layer covers the columns, by the session's state and the viewer flag.
        function test_layers_data() {
            return [
                { tag: "connecting as controller", state: "connecting", role: "controller", viewer: false, status: true },
                { tag: "reconnecting, no viewer", state: "reconnecting", role: "controller", viewer: false, status: true },
                { tag: "error, no viewer", state: "error", role: "idle", viewer: false, status: true },
                { tag: "reconnecting under the viewer", state: "reconnecting", role: "controller", viewer: true, status: false },
                { tag: "error under the viewer", state: "error", role: "controller", viewer: true, status: false },
                { tag: "connected as controller", state: "connected", role: "controller", viewer: true, status: false },
                { tag: "hosting", state: "connected", role: "host", viewer: false, status: false },
                { tag: "online", state: "online", role: "idle", viewer: false, status: false },
                { tag: "offline", state: "offline", role: "idle", viewer: false, status: false }
            ]
        }
        function test_layers(data) {
            rig.setSession(data.state, data.role)
            // The application opens the viewer for a controller's session on its own.
            compare(Session.showRemoteViewer, data.state === "connected" && data.role === "controller")
            Session.showRemoteViewer = data.viewer
            compare(layerNamed("viewerLayer").active, data.viewer)
            compare(layerNamed("statusLayer").active, data.status)
            verify(layerNamed("viewerLayer").z < layerNamed("statusLayer").z)
            verify(layerNamed("statusLayer").z < layerNamed("toast").z)
        }

        function test_statusOverlayTakesTheClicks() {
            Ui.selectedTab = "home"
            rig.setSession("connecting", "controller")
            waitForRendering(view)
            const help = findChild(view, "row_help")
            const point = help.mapToItem(view, help.width / 2, help.height / 2)
            mouseClick(view, point.x, point.y)
            compare(Ui.selectedTab, "home")
            rig.setSession("offline", "idle")
            mouseClick(view, point.x, point.y)
            compare(Ui.selectedTab, "help")
        }

        function test_toast_data() {
            return [
                { tag: "done", isError: false, icon: "checkmark.circle.fill", tint: ZRTheme.emerald },
                { tag: "error", isError: true, icon: "exclamationmark.triangle.fill", tint: ZRTheme.rose }
            ]
        }
        function test_toast(data) {
            const toast = layerNamed("toast")
            verify(!toast.visible)
            // Over the viewer too.
            Session.showRemoteViewer = true
            Ui.showToast("Saved <b>now</b>", data.isError)
            verify(toast.visible)
            compare(findChild(toast, "message").text, "Saved <b>now</b>")
            compare(findChild(toast, "message").textFormat, Text.PlainText)
            compare(findChild(toast, "icon").name, data.icon)
            sameColor(findChild(toast, "icon").color, data.tint, "icon")
            sameColor(findChild(toast, "outline").border.color, ZRTheme.withAlpha(data.tint, 0.55), "outline")
            near(toast.y, 16, "top")
            near(toast.x + toast.width / 2, view.width / 2, "centre")
            // Only the pill covers the window: a click just beneath it reaches the viewer's layer,
            // not the pill.
            verify(toast.z > layerNamed("viewerLayer").z)
        }

        // What lies under a pill at the toast's place, of the headings and the header's button
        // the columns show at their tops.
        function keptInSightUnder(toast, seen) {
            const names = ["appName", "appBrand", "pageTitle", "pageSubtitle", "welcomeTitle", "welcomeSubtitle",
                           "devicesTitle", "settingsTitle", "sectionTitle", "inspectorTitle", "addDeviceButton"]
            const covered = []
            const walk = function (item) {
                if (!item || !item.visible || item === toast)
                    return
                if (names.indexOf(item.objectName) >= 0) {
                    if (seen)
                        seen.push(item.objectName)
                    const isText = item.lineCount !== undefined
                    const w = isText ? Math.min(item.contentWidth, item.width) : item.width
                    const h = isText ? Math.min(item.contentHeight, item.height) : item.height
                    const at = item.mapToItem(view, 0, 0)
                    if (toast.x < at.x + w && at.x < toast.x + toast.width && toast.y < at.y + h && at.y < toast.y + toast.height)
                        covered.push(item.objectName + (isText ? " \"" + item.text + "\"" : ""))
                }
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i])
            }
            walk(view)
            return covered
        }

        // A toast covers no heading of any column, whatever the section, the language and the
        // message, down to the smallest window; it stays inside the window, at the top centre
        // where that covers nothing.
        function test_toastKeepsTheHeadingsInSight_data() {
            const rows = []
            const messages = {
                vi: ["Đã sao chép mã ZN-871-404-476",
                     "Không có trình quản lý tệp nào mở thư mục. Tệp đã nhận nằm trong ~/Tải xuống/ZR Remote"],
                en: ["Copied ZN-871-404-476",
                     "No file manager opened the folder. Received files are in ~/Downloads/ZR Remote"]
            }
            for (const size of [[1080, 680], [1280, 800]]) {
                for (const language of ["vi", "en"]) {
                    for (const tab of ["home", "devices", "sharing", "files", "sessions", "settings", "help"]) {
                        for (const message of messages[language])
                            rows.push({ tag: `${size[0]}x${size[1]}, ${language}, ${tab}, ${message.length} chars`,
                                        width: size[0], height: size[1], language: language, tab: tab, message: message })
                    }
                }
            }
            return rows
        }
        function test_toastKeepsTheHeadingsInSight(data) {
            root.width = data.width
            root.height = data.height
            Ui.setManualLanguage(data.language)
            Ui.selectedTab = data.tab
            rig.run()
            waitForRendering(view)
            Ui.showToast(data.message, false)
            const toast = layerNamed("toast")
            waitForRendering(view)
            const seen = []
            compare(keptInSightUnder(toast, seen), [])
            verify(seen.indexOf("appName") >= 0, seen)
            if (data.tab === "home" || data.tab === "devices")
                verify(seen.indexOf("inspectorTitle") >= 0, seen)
            verify(toast.x >= 0 && toast.x + toast.width <= view.width + 0.5, "inside the window")
            verify(toast.y >= 0 && toast.y + toast.height <= view.height + 0.5, "inside the window")
            near(toast.x + toast.width / 2, view.width / 2, "centre")
            verify(Math.abs(toast.y - 16) < 0.51 || Math.abs(toast.y + toast.height - (view.height - 16)) < 0.51,
                   "at the top or the bottom: " + toast.y)
            verify(!findChild(toast, "message").truncated)
            if (data.width === 1080 && (data.tab === "home" || data.tab === "files"))
                grabImage(view).save(rig.artifactPath(`toast_${data.tab}_${data.language}_${data.message.length}.png`))
            rig.advance(4000)
            Ui.setManualLanguage("en")
            root.width = 1280
            root.height = 800
            rig.run()
        }

        // Where the top centre covers nothing, the toast is there.
        function test_toastStaysAtTheTopWhereItCoversNothing() {
            Ui.selectedTab = "help"
            rig.run()
            waitForRendering(view)
            Ui.showToast("Saved", false)
            const toast = layerNamed("toast")
            near(toast.y, 16, "top")
            near(toast.x + toast.width / 2, view.width / 2, "centre")
        }

        function test_aLongToastWrapsInsideTheWindow() {
            Ui.showToast("A message that goes on and on ".repeat(12), false)
            const toast = layerNamed("toast")
            const message = findChild(toast, "message")
            verify(toast.width <= view.width - 32 + 0.5, "toast width " + toast.width)
            verify(message.lineCount > 1)
            verify(!message.truncated)
        }

        function test_flagSheets_data() {
            return [
                { tag: "permissions", sheet: "permissionsSheet", flag: "showPermissionsSheet", field: false },
                { tag: "add device", sheet: "addDeviceSheet", flag: "showAddDeviceSheet", field: true }
            ]
        }
        function test_flagSheets(data) {
            const host = sheet(data.sheet)
            verify(!host.opened)
            Ui[data.flag] = true
            tryVerify(() => host.opened)
            verify(host.loadedContent !== null)
            // Typing goes into the sheet at once.
            let focused = view.Window.activeFocusItem
            while (focused && focused !== host.loadedContent)
                focused = focused.parent
            verify(focused === host.loadedContent, "the keyboard focus is not in the sheet")
            // A sheet with text fields takes typing in its first one.
            compare(view.Window.activeFocusItem.cursorPosition !== undefined, data.field)
            // Escape closes it and writes the flag back.
            keyClick(Qt.Key_Escape)
            tryVerify(() => !host.visible)
            compare(Ui[data.flag], false)
            compare(host.loadedContent, null)
        }

        function test_deviceSheetsAreKeyedByTheDevice_data() {
            return [
                { tag: "edit", sheet: "editDeviceSheet", show: rig.editDevice, property: "editing" },
                { tag: "connect prompt", sheet: "connectPromptSheet", show: rig.promptForDevice, property: "device" }
            ]
        }
        function test_deviceSheetsAreKeyedByTheDevice(data) {
            const host = sheet(data.sheet)
            data.show("ABC-123-XYZ", "Studio")
            tryVerify(() => host.opened)
            const first = host.loadedContent
            compare(first[data.property].name, "Studio")
            // The same device with a new name keeps the sheet; another device gets a new one.
            data.show("ABC-123-XYZ", "Studio Mac")
            compare(host.loadedContent, first)
            compare(first[data.property].name, "Studio Mac")
            data.show("QRS-777-TUV", "Lab")
            verify(host.loadedContent !== first)
            compare(host.loadedContent[data.property].name, "Lab")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !host.visible)
            verify(data.tag === "edit" ? !Ui.editingDevice : !Ui.connectPromptDevice)
        }

        function test_onlyAnAnswerEndsTheIncomingRequestSheet() {
            const host = sheet("incomingRequestSheet")
            const first = rig.setPendingRequest("Laptop")
            tryVerify(() => host.opened)
            const content = host.loadedContent
            compare(content.request.peerName, "Laptop")
            keyClick(Qt.Key_Escape)
            wait(0)
            verify(host.opened, "Escape closed the request's sheet")
            verify(Session.pendingIncomingRequest !== undefined)
            // A new request replaces the content.
            const second = rig.setPendingRequest("Desktop")
            verify(second !== first)
            verify(host.loadedContent !== content)
            compare(host.loadedContent.request.peerName, "Desktop")
            rig.setPendingRequest("")
            tryVerify(() => !host.visible)
        }
    }
}
