import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The sidebar: its rows and their selection, the status card's lines, the files row's activity
// dot and the language switch, over the real application state.
Item {
    id: root
    width: 224
    height: 760

    Sidebar {
        id: sidebar
        anchors.fill: parent
    }

    TestCase {
        name: "Sidebar"
        when: windowShown

        readonly property var sections: ["home", "devices", "sharing", "files", "sessions", "settings", "help"]

        // Equal to 8 bits per channel, as drawn.
        function sameColor(a, b, what) {
            const asDrawn = c => String(Qt.tint(c, "transparent"))
            compare(asDrawn(a), asDrawn(b), what)
        }
        function row(section) {
            return findChild(sidebar, "row_" + section)
        }
        function setLanguage(language) {
            Ui.setManualLanguage(language)
            rig.run()
        }

        function init() {
            setLanguage("en")
            Ui.selectedTab = "home"
            rig.setRelay(false, "Offline")
            rig.setHostListener(true)
            rig.setTransfers([])
        }

        function test_rowsInOrderWithTheirSymbolsAndTitles() {
            const symbols = ["square.grid.2x2.fill", "desktopcomputer", "person.2.badge.key.fill",
                "arrow.up.arrow.down.circle.fill", "clock.arrow.circlepath", "gearshape.fill", "questionmark.circle.fill"]
            let lastY = -1
            for (let i = 0; i < sections.length; ++i) {
                const r = row(sections[i])
                verify(r, sections[i])
                verify(r.y > lastY, "order at " + sections[i])
                lastY = r.y
                compare(findChild(r, "rowIcon").name, symbols[i])
                compare(findChild(r, "rowTitle").text, Ui.strings["nav." + sections[i]])
            }
            compare(findChild(sidebar, "appName").text, "Zorvane")
            compare(findChild(sidebar, "appBrand").text, "Aldermoor")
        }

        function test_clickingARowSelectsItsSection() {
            for (const section of sections) {
                mouseClick(row(section))
                compare(Ui.selectedTab, section)
                for (const other of sections) {
                    const r = row(other)
                    compare(r.selected, other === section)
                    sameColor(findChild(r, "rowIcon").color, other === section ? ZRTheme.cyanAccent : ZRTheme.slate,
                        other + " icon")
                    sameColor(findChild(r, "rowTitle").color, other === section ? "white" : Qt.rgba(1, 1, 1, 0.76),
                        other + " title")
                }
            }
        }

        function test_keyboardReachesAndPressesTheRows() {
            row("home").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            verify(row("devices").activeFocus)
            verify(row("devices").visualFocus)
            keyClick(Qt.Key_Space)
            compare(Ui.selectedTab, "devices")
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Return)
            compare(Ui.selectedTab, "sharing")
        }

        function test_listenerLine_data() {
            return [
                { tag: "listening", running: true, dot: ZRTheme.emerald, key: "status.agent_ready", text: "Host Agent Ready" },
                { tag: "paused", running: false, dot: ZRTheme.slate, key: "status.agent_paused", text: "Remote Access Paused" }
            ]
        }
        function test_listenerLine(data) {
            rig.setRelay(true, "relay.example.net:443") // whatever the relay does
            rig.setHostListener(data.running)
            sameColor(findChild(sidebar, "listenerDot").color, data.dot, "dot")
            compare(findChild(sidebar, "listenerLine").text, data.text)
        }

        function test_reachabilityLine() {
            const icon = findChild(sidebar, "reachabilityIcon")
            const line = findChild(sidebar, "reachabilityLine")
            compare(icon.name, "wifi")
            sameColor(icon.color, ZRTheme.slate, "icon")
            compare(line.text, "Direct LAN · :" + rig.directListenPort())
            rig.setRelay(true, "relay.example.net:443")
            compare(icon.name, "network")
            sameColor(icon.color, ZRTheme.cyanAccent, "icon")
            compare(line.text, "Relay Server: relay.example.net:443")
            // A long endpoint is cut to one line, not wrapped.
            rig.setRelay(true, "a-very-long-relay-host-name.with.many.labels.example.net:65535")
            verify(line.truncated)
            compare(line.lineCount, 1)
        }

        function test_filesDot_data() {
            return [
                { tag: "none", statuses: [], dot: false },
                { tag: "pending only", statuses: ["pending"], dot: false },
                { tag: "one transferring", statuses: ["transferring"], dot: true },
                { tag: "among finished", statuses: ["completed", "transferring", "failed"], dot: true },
                { tag: "all finished", statuses: ["completed", "cancelled", "failed"], dot: false }
            ]
        }
        function test_filesDot(data) {
            rig.setTransfers(data.statuses)
            compare(findChild(row("files"), "activityDot").visible, data.dot)
            for (const section of sections.filter(s => s !== "files"))
                verify(!findChild(row(section), "activityDot").visible, section)
            // Whether or not the row is selected.
            Ui.selectedTab = "files"
            compare(findChild(row("files"), "activityDot").visible, data.dot)
        }

        function test_languageSwitch() {
            const en = findChild(sidebar, "language_en")
            const vi = findChild(sidebar, "language_vi")
            mouseClick(vi)
            rig.run()
            compare(Ui.language, "vi")
            for (const section of sections)
                compare(findChild(row(section), "rowTitle").text, Ui.strings["nav." + section])
            verify(findChild(row("home"), "rowTitle").text !== "Home")
            compare(findChild(sidebar, "listenerLine").text, Ui.strings["status.agent_ready"])
            verify(findChild(sidebar, "reachabilityLine").text.startsWith(Ui.strings["status.lan_direct"] + " · :"))
            compare(vi.current, true)
            compare(en.current, false)
            compare(findChild(sidebar, "appName").text, "Zorvane")
            mouseClick(en)
            rig.run()
            compare(Ui.language, "en")
            compare(findChild(row("home"), "rowTitle").text, "Home")
        }
    }
}
