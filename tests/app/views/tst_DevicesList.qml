import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The devices page: its four filters over the shared, searched list.
Item {
    id: root
    width: 900
    height: 700

    Component {
        id: pageComponent
        DevicesListView { anchors.fill: parent }
    }

    TestCase {
        id: testCase
        name: "DevicesList"
        when: windowShown

        function device(id, fields) {
            return Object.assign({ id: id, name: "Mac " + id, osVersion: "macOS", architecture: "arm64", status: "offline",
                                   isFavorite: false, isTrusted: false, notes: "", isLocalMachine: false }, fields || {})
        }

        function ids(model) {
            const out = []
            for (let row = 0; row < model.count; ++row)
                out.push(model.get(row).id)
            return out
        }

        function initTestCase() {
            rig.clearDevices()
            rig.saveDeviceRecord(device("ZN-1", { status: "connected", lastSeen: new Date(3000) }))
            rig.saveDeviceRecord(device("ZN-2", { status: "online", isTrusted: true, lastSeen: new Date(2000) }))
            rig.saveDeviceRecord(device("ZN-3", { status: "error", isFavorite: true, lastSeen: new Date(1000) }))
            rig.saveDeviceRecord(device("ZN-4", { status: "reconnecting", lastSeen: new Date(500) }))
            rig.saveDeviceRecord(device("ZN-5", { status: "offline", lastSeen: new Date(100) }))
            rig.saveDeviceRecord(device("ZN-6", { status: "connecting", lastSeen: new Date(50) }))
        }
        function init() {
            Devices.searchText = ""
            Ui.setManualLanguage("en")
            rig.run()
        }

        function test_filtersKeepTheListOrder_data() {
            return [
                { tag: "All", chip: "all", ids: ["ZN-3", "ZN-2", "ZN-1", "ZN-4", "ZN-5", "ZN-6"] },
                { tag: "Online", chip: "online", ids: ["ZN-2", "ZN-1"] },
                { tag: "Favorites", chip: "favorites", ids: ["ZN-3"] },
                { tag: "Trusted", chip: "trusted", ids: ["ZN-2"] },
            ]
        }
        function test_filtersKeepTheListOrder(data) {
            const page = createTemporaryObject(pageComponent, root)
            const chip = findChild(page, "chip:" + data.chip)
            compare(chip.contentItem.text, data.tag)
            mouseClick(chip)
            compare(page.filter, data.chip)
            compare(ids(page.devices), data.ids)
            verify(findChild(page, "devicesGrid").visible)
        }

        function test_searchIsSharedAndEmptyStateKeepsTheHeader() {
            const page = createTemporaryObject(pageComponent, root)
            Devices.searchText = "zn-5"
            compare(ids(page.devices), ["ZN-5"])
            compare(findChild(page, "devicesSearch").field.text, "zn-5")
            mouseClick(findChild(page, "chip:favorites"))
            compare(page.devices.count, 0)
            verify(findChild(page, "devicesEmpty").visible)
            verify(!findChild(page, "devicesScroll").visible)
            verify(findChild(page, "chip:all").visible)
            // Chip titles stay in every language.
            Ui.setManualLanguage("vi")
            rig.run()
            compare(findChild(page, "chip:favorites").contentItem.text, "Favorites")
        }

        function test_aChangedDeviceKeepsItsCard() {
            const page = createTemporaryObject(pageComponent, root)
            const card = findChild(page, "card:ZN-2")
            verify(card)
            rig.saveDeviceRecord(device("ZN-2", { name: "Renamed", status: "online", isTrusted: true,
                                                  lastSeen: new Date(2000) }))
            compare(ids(page.devices), ["ZN-3", "ZN-2", "ZN-1", "ZN-4", "ZN-5", "ZN-6"])
            verify(findChild(page, "card:ZN-2") === card)
            compare(card.device.name, "Renamed")
            rig.saveDeviceRecord(device("ZN-2", { status: "online", isTrusted: true, lastSeen: new Date(2000) }))
        }

        function test_eachShownPageStartsAtAll() {
            let page = createTemporaryObject(pageComponent, root)
            mouseClick(findChild(page, "chip:trusted"))
            compare(ids(page.devices), ["ZN-2"])
            page.destroy()
            page = createTemporaryObject(pageComponent, root)
            compare(page.filter, "all")
            compare(page.devices.count, 6)
        }

        function test_addButtonOpensTheSheet() {
            const page = createTemporaryObject(pageComponent, root)
            mouseClick(findChild(page, "addDeviceButton"))
            verify(Ui.showAddDeviceSheet)
            Ui.showAddDeviceSheet = false
        }
    }
}
