import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The incoming-request sheet and the connection-status card over a real engine.
TestCase {
    id: testCase
    name: "SessionPrompts"
    when: windowShown
    visible: true
    width: 1280
    height: 800

    MainWindowView {
        id: mainWindow
        anchors.fill: parent
    }

    function findNamed(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const children = item.data || item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found)
                return found
        }
        return null
    }
    function sheet() {
        return findNamed(mainWindow, "incomingRequestSheet")
    }
    function card() {
        const layer = findNamed(mainWindow, "statusLayer")
        return layer ? layer.item : null
    }

    function init() {
        Ui.setManualLanguage("en")
        rig.setProgress("", [], false, "")
        rig.setErrorMessage(undefined)
    }
    function cleanup() {
        rig.setPendingRequest("")
        rig.setSession("offline", "idle")
        Session.clearErrorState()
        rig.run()
    }

    function test_requestSheetShowsTheCallerAndOnlyAnAnswerClosesIt_data() {
        return [{ tag: "deny", button: "denyButton" }, { tag: "approve", button: "approveButton" }]
    }
    function test_requestSheetShowsTheCallerAndOnlyAnAnswerClosesIt(data) {
        rig.setPendingRequest("<b>Lab</b> Mac")
        tryVerify(() => sheet().opened)
        const content = sheet().loadedContent
        compare(findNamed(content, "callerLine").text, "<b>Lab</b> Mac \u00b7 K7Q-4RM-2XW")
        compare(findNamed(content, "callerLine").textFormat, Text.PlainText)
        compare(findNamed(content, "sasCode").text, "482 913")
        verify(!findNamed(content, "trustToggle").checked)
        keyClick(Qt.Key_Escape)
        verify(sheet().opened)
        mouseClick(findNamed(content, data.button))
        rig.run()
        compare(Session.pendingIncomingRequest, undefined)
        tryVerify(() => !sheet().opened)
    }

    // The shield stands out from its light disc, and each answer's title sits in the middle of
    // its button, in both languages.
    function test_requestSheetShieldAndCentredAnswers_data() {
        return [{ tag: "en" }, { tag: "vi" }]
    }
    function test_requestSheetShieldAndCentredAnswers(data) {
        Ui.setManualLanguage(data.tag)
        rig.setPendingRequest("Lab")
        tryVerify(() => sheet().opened)
        const content = sheet().loadedContent
        const luminance = c => 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b
        const disc = ZRTheme.brandGradient.stops
        const shield = findNamed(content, "shieldSymbol").color
        for (let i = 0; i < disc.length; ++i)
            verify(Math.abs(luminance(shield) - luminance(disc[i].color)) > 0.5, "shield on stop " + i)
        for (const name of ["denyButton", "approveButton"]) {
            const button = findNamed(content, name)
            const title = button.contentItem.children[1]
            verify(title.visible && title.text !== "", name)
            fuzzyCompare(title.mapToItem(button, title.width / 2, 0).x, button.width / 2, 1.5)
            verify(!title.truncated, name)
        }
        rig.setPendingRequest("")
        rig.run()
        tryVerify(() => !sheet().opened)
    }

    // A request that took another's place a moment ago cannot be approved in its first second:
    // Approve is disabled and says why, a click on it answers nothing, and after the second (on
    // the real clock) it reads and works as usual. Deny works at once.
    function test_approveWaitsItsFirstSecondAfterAReplacement_data() {
        return [{ tag: "en" }, { tag: "vi" }]
    }
    function test_approveWaitsItsFirstSecondAfterAReplacement(data) {
        Ui.setManualLanguage(data.tag)
        const id = rig.setPendingRequest("Owner laptop", true)
        tryVerify(() => sheet().opened)
        const shownAt = Date.now()
        const content = sheet().loadedContent
        const approve = findNamed(content, "approveButton")
        verify(!approve.enabled)
        compare(approve.text, Ui.strings["incoming.approve_wait"])
        verify(approve.text !== Ui.strings["incoming.approve_btn"])
        wait(50) // the sheet's opening animation, for the picture
        grabImage(mainWindow).save(rig.artifactPath("request_held_" + data.tag + ".png"))
        const title = approve.contentItem.children[1]
        verify(!title.truncated, "the waiting text fits its button")
        mouseClick(approve)
        rig.run()
        verify(Session.pendingIncomingRequest !== undefined, "a held Approve answered")
        compare(Session.pendingIncomingRequest.id, id)
        tryVerify(() => approve.enabled, 3000)
        verify(Date.now() - shownAt >= 900, "Approve came back after " + (Date.now() - shownAt) + " ms")
        compare(approve.text, Ui.strings["incoming.approve_btn"])
        grabImage(mainWindow).save(rig.artifactPath("request_ready_" + data.tag + ".png"))
        rig.setPendingRequest("")
        tryVerify(() => !sheet().opened)
    }

    // A first request (none before it) can be approved at once.
    function test_aFirstRequestIsNotHeld() {
        rig.setPendingRequest("Lab")
        tryVerify(() => sheet().opened)
        const approve = findNamed(sheet().loadedContent, "approveButton")
        verify(approve.enabled)
        compare(approve.text, Ui.strings["incoming.approve_btn"])
    }

    function test_statusCardVariants_data() {
        return [
            { tag: "connecting, no detail", state: "connecting", code: "", values: [], awaiting: false, sas: "",
              title: "Connecting\u2026", shownDetail: "", vietnameseDetail: "", sasBox: false },
            { tag: "awaiting with code", state: "connecting", code: "awaitingApproval", values: ["Studio Mac", "482 913"],
              awaiting: true, sas: "482 913", title: "Waiting for Host Approval\u2026",
              shownDetail: "Waiting for approval on Studio Mac (SAS: 482 913)",
              vietnameseDetail: "Đang chờ Studio Mac chấp nhận (SAS: 482 913)", sasBox: true },
            { tag: "awaiting without code", state: "connecting", code: "", values: [], awaiting: true, sas: "",
              title: "Waiting for Host Approval\u2026", shownDetail: "", vietnameseDetail: "", sasBox: false },
            { tag: "code without waiting", state: "reconnecting", code: "reconnecting", values: ["3", "15"],
              awaiting: false, sas: "482 913", title: "Connecting\u2026",
              shownDetail: "Reconnecting automatically\u2026 (attempt 3/15)",
              vietnameseDetail: "Đang tự động kết nối lại\u2026 (lần 3/15)", sasBox: false },
            { tag: "relay", state: "connecting", code: "connectingRelay", values: ["relay.example"], awaiting: false,
              sas: "", title: "Connecting\u2026", shownDetail: "Connecting via Internet Relay (relay.example)\u2026",
              vietnameseDetail: "Đang kết nối qua Internet Relay (relay.example)\u2026", sasBox: false },
        ]
    }
    function test_statusCardVariants(data) {
        rig.setProgress(data.code, data.values, data.awaiting, data.sas)
        rig.setSession(data.state, "controller")
        tryVerify(() => card() !== null)
        compare(findNamed(card(), "title").text, data.title)
        // Without a detail, the last attempted device's name, if any.
        const fallback = Session.lastAttemptedDevice ? Session.lastAttemptedDevice.name : ""
        compare(findNamed(card(), "detail").text, data.shownDetail !== "" ? data.shownDetail : fallback)
        compare(findNamed(card(), "sasBox").visible, data.sasBox)
        if (data.sasBox)
            compare(findNamed(card(), "sasCode").text, data.sas)
        verify(findNamed(card(), "cancelButton").visible)
        verify(!findNamed(card(), "failureButtons").visible)
        // Vietnamese at once, the engine's status included.
        Ui.setManualLanguage("vi")
        rig.run()
        verify(findNamed(card(), "title").text.indexOf("Đang") === 0)
        compare(findNamed(card(), "cancelButton").text, "Hủy kết nối")
        compare(findNamed(card(), "detail").text, data.vietnameseDetail !== "" ? data.vietnameseDetail : fallback)
    }

    function test_statusCardSwallowsInputAndCancelEndsTheAttempt() {
        rig.attemptSilentDevice("M4X-7QP-9RT", "Silent Mac")
        tryVerify(() => { rig.run(); return card() !== null && Session.connectionState === "connecting" })
        Ui.selectedTab = "home"
        // The sidebar's rows lie under the dimmed layer.
        mouseClick(mainWindow, 100, 300)
        mouseWheel(mainWindow, 100, 300, 0, -120)
        compare(Ui.selectedTab, "home")
        mouseClick(findNamed(card(), "cancelButton"))
        tryVerify(() => { rig.run(); return Session.connectionState === "offline" })
        verify(rig.audited("Session ended: Cancelled by user"))
        tryVerify(() => card() === null)
    }

    // A host that could not be reached still offers Enter Password beside Close, for the device tried.
    function test_unreachableHostOffersClose() {
        rig.attemptUnreachableDevice("K7Q-4RM-2XW", "Studio Mac")
        tryVerify(() => { rig.run(); return Session.connectionState === "error" }, 10000)
        tryVerify(() => card() !== null)
        compare(findNamed(card(), "title").text, "Connection Failed")
        compare(findNamed(card(), "message").text, Session.lastErrorMessage)
        compare(findNamed(card(), "message").textFormat, Text.PlainText)
        verify(findNamed(card(), "closeButton").visible)
        mouseClick(findNamed(card(), "closeButton"))
        tryVerify(() => { rig.run(); return Session.connectionState === "offline" })
        // A later attempt without a detail names that device.
        rig.setSession("connecting", "controller")
        tryVerify(() => card() !== null)
        compare(findNamed(card(), "detail").text, "Studio Mac")
    }

    // Enter Password is offered whenever a device was tried, whatever the failure.
    function test_passwordOfferedForEveryFailure_data() {
        return [
            { tag: "wrong passphrase", message: "Invalid unattended passphrase" },
            { tag: "host user said no", message: "Denied by host user" },
            { tag: "refused without a reason", message: "Authentication failed or rejected by host." },
            { tag: "refused without a reason, vi", message: "Xác thực thất bại hoặc máy đích đã từ chối kết nối." },
            { tag: "no route", message: "No route to host" },
            { tag: "relay", message: "Relay server not connected" },
            { tag: "refused connection", message: "Connection refused" },
            { tag: "locked out", message: "Too many failed attempts \u2014 locked out" },
            { tag: "host key", message: "Host identity key verification failed" },
            { tag: "no message", message: undefined },
        ]
    }
    function test_passwordOfferedForEveryFailure(data) {
        rig.attemptUnreachableDevice("K7Q-4RM-2XW", "Studio Mac")
        tryVerify(() => { rig.run(); return Session.connectionState === "error" }, 10000)
        rig.setErrorMessage(data.message)
        tryVerify(() => card() !== null)
        verify(findNamed(card(), "passwordButton").visible)
        if (data.tag === "no route" || data.tag === "wrong passphrase") {
            for (const language of ["en", "vi"]) {
                Ui.setManualLanguage(language)
                rig.run()
                waitForRendering(mainWindow)
                grabImage(mainWindow).save(rig.artifactPath("failure_" + data.tag.replace(" ", "_") + "_" + language + ".png"))
            }
            Ui.setManualLanguage("en")
            rig.run()
        }
        mouseClick(findNamed(card(), "passwordButton"))
        tryVerify(() => { rig.run(); return Session.connectionState === "offline" }, 10000)
        compare(Ui.connectPromptDevice.id, "K7Q-4RM-2XW")
        Ui.clearConnectPromptDevice()
    }

    function test_failureMessageFallsBackOnlyWhenAbsent_data() {
        return [
            { tag: "absent", message: undefined, shown: "err.network" },
            { tag: "empty", message: "", shown: "" },
            { tag: "given", message: "Denied by host user", shown: "Denied by host user" },
        ]
    }
    function test_failureMessageFallsBackOnlyWhenAbsent(data) {
        rig.setErrorMessage(data.message)
        rig.setSession("error", "idle")
        tryVerify(() => card() !== null)
        compare(findNamed(card(), "message").text, data.shown === "err.network" ? Ui.strings["err.network"] : data.shown)
        mouseClick(findNamed(card(), "closeButton"))
        tryVerify(() => { rig.run(); return Session.connectionState === "offline" })
    }
}
