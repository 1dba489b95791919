import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// A device card over the real state: the status it shows, its buttons and its menu.
Item {
    id: root
    width: 320
    height: 240

TestCase {
    id: testCase
    name: "DeviceCard"
    when: windowShown

    Component {
        id: cardComponent
        DeviceCardView { width: 262 }
    }
    Component {
        id: gridComponent
        DeviceGrid { }
    }

    function device(fields) {
        return Object.assign({ id: "ZN-111-222-333", name: "Studio", osVersion: "macOS", architecture: "arm64",
                               status: "offline", isFavorite: false, isTrusted: false, notes: "",
                               isLocalMachine: false }, fields || {})
    }

    function init() {
        rig.setSession("offline", "idle")
        rig.setPeer("", "", "")
        rig.clearDevices()
        Devices.selectedDeviceID = ""
        Ui.setManualLanguage("en")
        rig.run()
    }

    function test_effectiveStatusAndMainButtons_data() {
        return [
            { tag: "stored connected, no session", stored: "connected", state: "offline", role: "idle", peer: "", shown: "online", controlling: false },
            { tag: "controlling this device, stored offline", stored: "offline", state: "connected", role: "controller", peer: "ZN-111-222-333", shown: "connected", controlling: true },
            { tag: "peer ID in other letter case", stored: "offline", state: "connected", role: "controller", peer: "zn-111-222-333", shown: "connected", controlling: true },
            { tag: "hosting that peer", stored: "connected", state: "connected", role: "host", peer: "ZN-111-222-333", shown: "online", controlling: false },
            { tag: "reconnecting to it", stored: "error", state: "reconnecting", role: "controller", peer: "ZN-111-222-333", shown: "error", controlling: false },
            { tag: "controlling another", stored: "online", state: "connected", role: "controller", peer: "ZN-999-999-999", shown: "online", controlling: false },
        ]
    }
    function test_effectiveStatusAndMainButtons(data) {
        rig.setPeer(data.peer, "Peer", "")
        rig.setSession(data.state, data.role)
        const card = createTemporaryObject(cardComponent, root, { device: device({ status: data.stored }) })
        compare(findChild(card, "statusPill").status, data.shown)
        compare(findChild(card, "connectButton").visible, !data.controlling)
        compare(findChild(card, "openViewerButton").visible, data.controlling)
        compare(findChild(card, "stopButton").visible, data.controlling)
    }

    // Open Viewer's title shows whole beside Stop in every column width, in both languages; on
    // the narrowest the edit button gives way (the menu offers its action too).
    function test_openViewerShowsWholeBesideStop_data() {
        return [
            { tag: "en, widest", language: "en", width: 300, edit: true },
            { tag: "vi, widest", language: "vi", width: 300, edit: true },
            { tag: "en, narrowest", language: "en", width: 225, edit: false },
            { tag: "vi, narrowest", language: "vi", width: 225, edit: false },
        ]
    }
    function test_openViewerShowsWholeBesideStop(data) {
        rig.setPeer("ZN-111-222-333", "Studio", "")
        rig.setSession("connected", "controller")
        Ui.setManualLanguage(data.language)
        rig.run()
        const card = createTemporaryObject(cardComponent, root, { device: device(), width: data.width })
        const open = findChild(card, "openViewerButton")
        const stop = findChild(card, "stopButton")
        waitForRendering(card)
        const title = open.contentItem.children[1]
        verify(!title.truncated)
        const titleEnd = title.mapToItem(card, title.width, 0).x
        verify(titleEnd <= open.mapToItem(card, open.width - open.rightPadding, 0).x + 0.5, titleEnd + " leaves its button")
        verify(titleEnd <= stop.mapToItem(card, 0, 0).x, titleEnd + " runs under Stop")
        compare(findChild(card, "editButton").visible, data.edit)
        const more = findChild(card, "moreButton")
        verify(more.mapToItem(card, more.width, 0).x <= card.width - card.rightPadding + 0.5, "the row fits the card")
        // Without a session the edit button is always there.
        rig.setSession("offline", "idle")
        rig.run()
        verify(findChild(card, "editButton").visible)
    }

    // Every status pill, in both languages and every column width, leaves the card as wide as
    // its column, with the system's name cut short before the pill or the "..." button is.
    function test_statusRowKeepsTheCardsWidth_data() {
        const rows = []
        for (const language of ["en", "vi"]) {
            for (const width of [225, 262, 300]) {
                for (const status of ["offline", "online", "connecting", "reconnecting", "error"])
                    rows.push({ tag: language + ", " + width + ", " + status, language: language, width: width, status: status })
            }
        }
        return rows
    }
    function test_statusRowKeepsTheCardsWidth(data) {
        Ui.setManualLanguage(data.language)
        rig.run()
        const card = createTemporaryObject(cardComponent, root, { width: data.width,
            device: device({ status: data.status, osVersion: "Debian GNU/Linux 12 (bookworm)" }) })
        waitForRendering(card)
        const inner = card.width - card.rightPadding + 0.5
        compare(card.width, data.width)
        verify(card.contentItem.width <= card.availableWidth + 0.5, "content " + card.contentItem.width)
        const pill = findChild(card, "statusPill")
        verify(pill.mapToItem(card, pill.width, 0).x <= inner, "the pill fits the card")
        const os = findChild(card, "cardSystem")
        verify(os.mapToItem(card, os.width, 0).x <= inner, "the system's name fits the card")
        verify(os.mapToItem(card, 0, 0).x >= pill.mapToItem(card, pill.width, 0).x, "the system's name clear of the pill")
        const more = findChild(card, "moreButton")
        verify(more.visible)
        verify(more.mapToItem(card, more.width, 0).x <= inner, "the \u2026 button fits the card")
        if (data.width === 225 && data.status === "offline")
            grabImage(card).save(rig.artifactPath("device_card_offline_" + data.language + ".png"))
    }

    // One card starts where the first column does, not in the middle of the row; a row that
    // cannot fill the width (its columns at their widest) is centred.
    function test_aSingleCardStartsAtTheLeadingEdge_data() {
        return [
            { tag: "three columns", width: 3 * 225 + 2 * 14, columns: 3, x: 0 },
            { tag: "four columns", width: 1000, columns: 4, x: 0 },
            { tag: "one column at its widest", width: 400, columns: 1, x: 50 },
        ]
    }
    function test_aSingleCardStartsAtTheLeadingEdge(data) {
        rig.saveDeviceRecord(device())
        rig.run()
        const grid = createTemporaryObject(gridComponent, root, { width: data.width, devices: Devices.all })
        compare(grid.columns, data.columns)
        compare(findChild(grid, "card:ZN-111-222-333").mapToItem(grid, 0, 0).x, data.x)
    }

    function test_stopEndsTheSessionWithAToast() {
        rig.setPeer("ZN-111-222-333", "Studio", "")
        rig.setSession("connected", "controller")
        const card = createTemporaryObject(cardComponent, root, { device: device() })
        Ui.setManualLanguage("vi")
        rig.run()
        mouseClick(findChild(card, "stopButton"))
        compare(Ui.toastMessage, "Đã ngắt kết nối")
    }

    function test_selectionIsExactAndTapSelects() {
        const card = createTemporaryObject(cardComponent, root, { device: device() })
        Devices.selectedDeviceID = "zn-111-222-333"
        verify(!card.isSelected)
        mouseClick(card, 150, 20)
        compare(Devices.selectedDeviceID, "ZN-111-222-333")
        verify(card.isSelected)
        verify(card.highlighted)
    }

    function test_badgesFollowSavedPasswordAndFavourite() {
        // The password first: the device's arrival is what makes the state read it.
        rig.storePassword("ZN-111-222-333", "hunter2 hunter2")
        rig.saveDeviceRecord(device({ isFavorite: true }))
        rig.settle()
        const card = createTemporaryObject(cardComponent, root, { device: device({ name: "Studio Workstation", isFavorite: true }) })
        verify(findChild(card, "keyBadge").visible)
        verify(findChild(card, "favoriteBadge").visible)
        rig.storePassword("ZN-111-222-333", "")
        Devices.clearSavedPassword("ZN-111-222-333")
        rig.settle()
        verify(!findChild(card, "keyBadge").visible)
        // The name is shown whole when the card has room for it.
        const name = findChild(card, "cardName")
        verify(!name.truncated)
    }

    function test_menuEntriesAndTheirActions() {
        rig.saveDeviceRecord(device({ isTrusted: true, isFavorite: false }))
        const trusted = createTemporaryObject(cardComponent, root, { device: device({ isTrusted: true }) })
        const untrusted = createTemporaryObject(cardComponent, root, { device: device({ id: "ZN-444-555-666" }) })
        verify(findChild(trusted, "menuRevoke").present)
        verify(!findChild(untrusted, "menuRevoke").present)

        findChild(trusted, "menuFavorite").triggered()
        rig.run()
        verify(rig.savedDevice("ZN-111-222-333").isFavorite)

        findChild(trusted, "menuRevoke").triggered()
        compare(Ui.toastMessage, "Trust revoked")
        verify(!rig.savedDevice("ZN-111-222-333").isTrusted)
        Ui.setManualLanguage("vi")
        rig.run()
        findChild(trusted, "menuRevoke").triggered()
        compare(Ui.toastMessage, "Đã thu hồi tin cậy Studio")
        Ui.setManualLanguage("en")
        rig.run()

        findChild(trusted, "menuConnectWithPassword").triggered()
        compare(Ui.connectPromptDevice.id, "ZN-111-222-333")
        Ui.clearConnectPromptDevice()
        findChild(trusted, "menuEdit").triggered()
        compare(Ui.editingDevice.id, "ZN-111-222-333")
        Ui.clearEditingDevice()
    }

    function test_removeClearsOnlyItsOwnSelection() {
        rig.saveDeviceRecord(device())
        rig.saveDeviceRecord(device({ id: "ZN-444-555-666", name: "Other" }))
        rig.storePassword("ZN-111-222-333", "kept secret")
        const card = createTemporaryObject(cardComponent, root, { device: device() })
        Devices.selectedDeviceID = "ZN-444-555-666"
        findChild(card, "menuRemove").triggered()
        rig.run()
        compare(Devices.selectedDeviceID, "ZN-444-555-666")
        compare(Ui.toastMessage, "Removed Studio")
        compare(rig.savedDevice("ZN-111-222-333"), undefined)
        compare(rig.storedPassword("ZN-111-222-333"), "")

        const other = createTemporaryObject(cardComponent, root, { device: device({ id: "ZN-444-555-666", name: "Other" }) })
        findChild(other, "menuRemove").triggered()
        compare(Devices.selectedDeviceID, "")
    }

    function test_connectWithoutSavedPasswordAsksForOne() {
        rig.saveDeviceRecord(device())
        rig.run()
        const card = createTemporaryObject(cardComponent, root, { device: device() })
        mouseClick(findChild(card, "connectButton"))
        // The saved password is looked for off the GUI thread first.
        tryVerify(function () { rig.run(); return !!Ui.connectPromptDevice }, 5000)
        compare(Ui.connectPromptDevice.id, "ZN-111-222-333")
        compare(rig.lastAttemptedID(), "ZN-111-222-333")
        compare(Session.connectionState, "offline")
        Ui.clearConnectPromptDevice()
    }
}
}
