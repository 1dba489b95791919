import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The sessions page over the real application state: the active session, the history and the
// audit log, with their three actions.
Item {
    id: root
    width: 900
    height: 700

    // The window's canvas, under the pictures.
    Rectangle {
        anchors.fill: parent
        color: ZRTheme.canvasBg
    }

    Component {
        id: pageComponent
        SessionsView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "SessionsView"
        when: windowShown

        function init() {
            Ui.setManualLanguage("en")
            Security.clearSessionHistory()
            rig.clearAudit()
            rig.setSession("offline", "idle")
        }

        function rows(page, name) {
            const found = []
            const walk = function (item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (child.objectName === name && child.visible)
                        found.push(child)
                    walk(child)
                }
            }
            walk(page.contentItem)
            return found
        }

        function test_historyAndClear() {
            const page = createTemporaryObject(pageComponent, root)
            verify(findChild(page, "historyEmpty").visible)
            verify(!findChild(page, "clearHistoryButton").visible)

            rig.addSession("Atelier", "incoming", "relayWAN", 300, 95.8, "User disconnected")
            rig.addSession("Open one", "outgoing", "directLAN", 42.5, -1, "active")
            verify(!findChild(page, "historyEmpty").visible)
            const details = rows(page, "historyDetail")
            compare(details.length, 2)
            // Newest first: the open record counts up to now.
            verify(details[0].text.endsWith(" \u00B7 42s \u00B7 LAN"), details[0].text)
            verify(details[1].text.endsWith(" \u00B7 95s \u00B7 Relay"), details[1].text)
            compare(rows(page, "historyTitle")[1].text, "Atelier \u00B7 ZN-111-222-333")
            compare(rows(page, "historyStatus")[1].text, "User disconnected")

            const clear = findChild(page, "clearHistoryButton")
            verify(clear.visible)
            rig.logAudit("info", "session", "kept", null)
            mouseClick(clear)
            rig.run()
            verify(findChild(page, "historyEmpty").visible)
            verify(!clear.visible)
            compare(Security.recentAuditEvents.length, 1)
        }

        function test_audit_data() {
            return [{ tag: "none", count: 0, shown: 0 }, { tag: "three", count: 3, shown: 3 },
                    { tag: "thirty", count: 30, shown: 25 }]
        }
        function test_audit(data) {
            for (let i = 0; i < data.count; ++i)
                rig.logAudit("info", "relay", "event " + i, null)
            const page = createTemporaryObject(pageComponent, root)
            const heads = rows(page, "auditHeadline")
            compare(heads.length, data.shown)
            if (data.count > 0)
                compare(heads[0].text, "[RELAY] event " + (data.count - 1))
        }

        function test_auditLines() {
            rig.logAudit("warning", "session", "No peer", null)
            rig.logAudit("critical", "security", "With peer", "ZN-123-456-789")
            rig.logAudit("info", "session", "Empty peer", "")
            const page = createTemporaryObject(pageComponent, root)
            const heads = rows(page, "auditHeadline")
            const details = rows(page, "auditDetail")
            const dots = rows(page, "severityDot")
            compare(heads[2].text, "[SESSION] No peer")
            verify(details[2].text.indexOf("\u00B7") < 0, details[2].text)
            compare(String(dots[2].color), String(ZRTheme.amber))
            verify(details[1].text.endsWith(" \u00B7 ZN-123-456-789"), details[1].text)
            compare(String(dots[1].color), String(ZRTheme.rose))
            verify(details[0].text.endsWith(" \u00B7 "), details[0].text)
            compare(String(dots[0].color), String(ZRTheme.cyanAccent))
            // A time with seconds leads each detail line.
            verify(/\d+:\d\d:\d\d/.test(details[0].text), details[0].text)
        }

        // A folded flood shows how many refusals it stands for; a single event shows no count.
        function test_auditCount() {
            rig.logRefusals("Invalid unattended passphrase", 3)
            rig.logAudit("info", "session", "Session ended: Controller exited viewer", "ZN-123-456-789")
            const page = createTemporaryObject(pageComponent, root)
            compare(Security.recentAuditEvents[1].count, 3)
            compare(Security.recentAuditEvents[0].count, 1)
            const counts = rows(page, "auditCount")
            compare(counts.length, 1)
            compare(rows(page, "auditHeadline")[1].text, "[SECURITY] Invalid unattended passphrase")
            const expected = { "en": "3 times", "vi": "3 l\u1EA7n" }
            for (const lang of ["en", "vi"]) {
                Ui.setManualLanguage(lang)
                rig.run()
                compare(counts[0].text, expected[lang])
                // The count stays on the row, beside the time.
                const detail = rows(page, "auditDetail")[1]
                verify(detail.width + counts[0].width <= detail.parent.width, detail.width)
                waitForRendering(page)
                grabImage(page).save(rig.artifactPath("sessions_audit_count_" + lang + ".png"))
            }
            Ui.setManualLanguage("en")
            rig.run()
        }

        function test_activeSession_data() {
            return [
                { tag: "controller", state: "connected", role: "controller", card: true, viewer: true },
                { tag: "host", state: "connected", role: "host", card: true, viewer: false },
                { tag: "reconnecting", state: "reconnecting", role: "controller", card: false, viewer: false },
                { tag: "offline", state: "offline", role: "idle", card: false, viewer: false }
            ]
        }
        function test_activeSession(data) {
            rig.setTelemetry("482 913", "1920x1080", 29.97)
            rig.setSession(data.state, data.role)
            if (data.role === "controller") {
                // A controller's rate is that of the pictures arriving: 29 in the last second.
                rig.advance(1100)
                for (let i = 0; i < 29; ++i) {
                    rig.publishPictures(64, 36, ["#336699"])
                    rig.advance(33)
                }
            }
            const page = createTemporaryObject(pageComponent, root)
            compare(findChild(page, "noneActive").visible, !data.card)
            compare(findChild(page, "disconnectButton").visible, data.card)
            compare(findChild(page, "openViewerButton").visible, data.viewer)
            if (data.card) {
                compare(findChild(page, "activePeer").text, "Studio (ZN-444-555-666)")
                compare(findChild(page, "activeTelemetry").text, "SAS: 482 913 \u00B7 1920x1080 \u00B7 29 FPS")
            }
            if (data.tag === "controller") {
                rig.addSession("Design Studio", "outgoing", "relayWAN", 30, -1, "active")
                for (const lang of ["en", "vi"]) {
                    Ui.setManualLanguage(lang)
                    rig.run()
                    waitForRendering(page)
                    grabImage(page).save(rig.artifactPath("sessions_active_" + lang + ".png"))
                }
                Ui.setManualLanguage("en")
                rig.run()
            }
            if (data.viewer) {
                Session.showRemoteViewer = false
                Ui.selectedTab = "sessions"
                mouseClick(findChild(page, "openViewerButton"))
                verify(Session.showRemoteViewer)
                compare(Ui.selectedTab, "sessions")
                Session.showRemoteViewer = false
            }
        }

        function test_zeroFps() {
            rig.setTelemetry("000 111", "\u2014", 0)
            rig.setSession("connected", "host")
            const page = createTemporaryObject(pageComponent, root)
            verify(findChild(page, "activeTelemetry").text.endsWith(" \u00B7 0 FPS"))
        }
    }
}
