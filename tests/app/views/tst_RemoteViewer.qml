import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The viewer over a real engine: the waiting view, the picture and its slot, the banner, the
// toolbar, and the canvas's input as the host would get it.
TestCase {
    id: testCase
    name: "RemoteViewer"
    when: windowShown
    visible: true
    width: 1280
    height: 800

    MainWindowView {
        id: mainWindow
        anchors.fill: parent
    }

    SignalSpy {
        id: sent
        signalName: "remoteInput"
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
    function viewer() {
        const layer = findNamed(mainWindow, "viewerLayer")
        return layer ? layer.item : null
    }
    function canvas() {
        return findNamed(viewer(), "remoteCanvas")
    }
    function events() {
        const list = []
        for (let i = 0; i < sent.count; ++i)
            list.push(sent.signalArguments[i][0])
        return list
    }
    function types() {
        return events().map(e => e.type)
    }
    function openViewer() {
        rig.setPeerName("Studio Mac")
        rig.setSession("connected", "controller")
        tryVerify(() => viewer() !== null && viewer().visible)
        sent.target = canvas()
        sent.clear()
    }

    function init() {
        rig.advance(1100) // the pictures of tests before are more than a second old
        Ui.setManualLanguage("en")
        Session.allowControlInput = true
        rig.setViewerTelemetry("\u2014", 0, 0, "")
        rig.setProgress("", [], false, "")
    }
    function cleanup() {
        rig.publishPictures(0, 0, [])
        rig.setSession("offline", "idle")
        Session.showRemoteViewer = false
        rig.run()
    }

    function test_waitingViewThenTheNewestPictureOfABurst() {
        rig.setViewerTelemetry("1920\u00d71080", 59.9, 12.7, "482 913")
        openViewer()
        const waiting = findNamed(viewer(), "waitingView")
        verify(waiting.visible)
        compare(findNamed(viewer(), "waitingPeer").text, "Studio Mac \u00b7 " + Ui.strings["session.sas_label"] + ": 482 913")
        // No picture has come yet: the rate is 0, whatever the engine last counted.
        compare(findNamed(viewer(), "telemetryLine").text, "1920\u00d71080 \u00b7 0 FPS \u00b7 12ms")

        const c = canvas()
        const presented = c.presentedFrames()
        const received = c.receivedFrames()
        rig.publishPictures(1920, 1080, ["#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff"])
        verify(c.hasFrame)
        verify(!waiting.visible)
        compare(c.receivedFrames(), received + 5)
        tryVerify(() => c.presentedFrames() > presented)
        waitForRendering(c)
        // Five pictures arrived between two frames of the window: only the last was drawn.
        compare(c.presentedFrames(), presented + 1)
        const image = grabImage(c)
        compare(String(image.pixel(640, 400)), String(Qt.rgba(1, 0, 1, 1)))
        // Letterbox bands stay black.
        compare(String(image.pixel(10, 20)), String(Qt.rgba(0, 0, 0, 1)))
    }

    // The rate follows the pictures as they come, falls as they stop, and is not shown while
    // the link is down, however recently it was counted.
    function test_rateFallsAsPicturesStopAndIsHiddenWithoutALink() {
        rig.setViewerTelemetry("1920\u00d71080", 29.4, 12.7, "482 913")
        openViewer()
        const line = () => findNamed(viewer(), "telemetryLine").text
        for (let i = 0; i < 30; ++i) {
            rig.publishPictures(64, 36, ["#336699"])
            rig.advance(33)
        }
        compare(line(), "1920\u00d71080 \u00b7 30 FPS \u00b7 12ms")
        // The pictures stop: the rate falls on the way down, and is 0 a second later.
        const rate = () => Number(line().split(" \u00b7 ")[1].split(" ")[0])
        const seen = []
        for (let step = 0; step < 5; ++step) {
            rig.advance(250)
            seen.push(rate())
        }
        verify(seen[0] < 30 && seen[0] > 0, "falling: " + seen)
        for (let step = 1; step < 3; ++step)
            verify(seen[step] < seen[step - 1] && seen[step] > 0, "falling: " + seen)
        compare(seen[4], 0, "0 at last: " + seen)
        compare(line(), "1920\u00d71080 \u00b7 0 FPS \u00b7 12ms")

        // Pictures again, then the link goes: no rate while it is down.
        for (let i = 0; i < 10; ++i) {
            rig.publishPictures(64, 36, ["#336699"])
            rig.advance(33)
        }
        verify(line().indexOf(" FPS") > 0)
        for (const state of ["reconnecting", "connecting", "error"]) {
            rig.setSession(state, "controller")
            Session.showRemoteViewer = true
            rig.run()
            compare(line(), "1920\u00d71080 \u00b7 12ms", state)
        }
        for (const language of ["en", "vi"]) {
            Ui.setManualLanguage(language)
            rig.setSession("reconnecting", "controller")
            Session.showRemoteViewer = true
            rig.run()
            waitForRendering(mainWindow)
            grabImage(mainWindow).save(rig.artifactPath("viewer_reconnecting_" + language + ".png"))
        }
    }

    function test_bannerFollowsTheLinkState_data() {
        return [
            { tag: "connected", state: "connected", shown: false, title: "" },
            { tag: "reconnecting", state: "reconnecting", shown: true,
              title: "Connection lost \u2014 Reconnecting automatically\u2026" },
            { tag: "error", state: "error", shown: true, title: "Connection interrupted" },
            { tag: "offline", state: "offline", shown: true, title: "Remote session disconnected" },
        ]
    }
    function test_bannerFollowsTheLinkState(data) {
        openViewer()
        if (data.tag === "reconnecting")
            rig.setProgress("reconnecting", ["2", "15"], false, "")
        rig.setSession(data.state, "controller")
        Session.showRemoteViewer = true // an offline controller would otherwise close the viewer
        rig.run()
        const banner = findNamed(viewer(), "disconnectBanner")
        compare(banner.visible, data.shown)
        if (data.shown) {
            compare(findNamed(banner, "bannerTitle").text, data.title)
            compare(findNamed(banner, "bannerDetail").visible, data.tag === "reconnecting")
        }
    }

    function test_pointerAndKeysReachTheHostMappedAndReleasedOnFocusLoss() {
        openViewer()
        rig.publishPictures(1920, 1080, ["#202020"])
        const c = canvas()
        // A click in the picture, at its centre; a click in the band above it is dropped.
        mouseClick(c, 640, 400)
        mouseClick(c, 640, 30)
        compare(types(), ["leftMouseDown", "leftMouseUp"])
        fuzzyCompare(events()[0].normalizedX, 0.5, 1e-9)
        fuzzyCompare(events()[0].normalizedY, 0.5, 1e-9)
        verify(c.activeFocus)

        // Keys by their wire codes; Control+C goes to the host, not to the window's shortcuts.
        sent.clear()
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_C, Qt.ControlModifier)
        const keys = events().filter(e => e.type === "keyDown" || e.type === "keyUp")
        compare(keys.map(e => e.type + ":" + e.keyCode), ["keyDown:0", "keyUp:0", "keyDown:8", "keyUp:8"])
        compare(keys[2].modifierFlags, 0x40000)
        // A character no key of the table makes, and an input method's text, go as text.
        sent.clear()
        rig.typeWithoutKey(c, "я")
        rig.commitText(c, "xin chào")
        compare(events().map(e => e.type + ":" + (e.unicodeText || "")), ["textInput:я", "textInput:xin chào"])

        // Held when the focus goes: the host gets the releases.
        sent.clear()
        keyPress(Qt.Key_S)
        mousePress(c, 320, 220)
        mainWindow.forceActiveFocus()
        verify(!c.activeFocus)
        const released = types()
        verify(released.indexOf("keyUp") > 0, released)
        verify(released.indexOf("leftMouseUp") > 0, released)
        const up = events()[released.indexOf("leftMouseUp")]
        fuzzyCompare(up.normalizedX, 0.25, 1e-9)
        fuzzyCompare(up.normalizedY, 0.25, 1e-9)
        // Nothing is released twice.
        sent.clear()
        mouseRelease(c, 320, 220)
        compare(types().filter(t => t === "leftMouseUp"), [])
        // A release beside the picture still lifts a button the host holds.
        mousePress(c, 640, 400)
        mouseRelease(c, 640, 790)
        const last = events()[events().length - 1]
        compare(last.type, "leftMouseUp")
        fuzzyCompare(last.normalizedY, 0.5, 1e-9)
    }

    function test_viewOnlySendsNothingAndTouchModeLongPressIsARightClick() {
        openViewer()
        rig.publishPictures(1920, 1080, ["#202020"])
        const c = canvas()
        mouseClick(findNamed(viewer(), "controlButton"))
        verify(!Session.allowControlInput)
        compare(findNamed(viewer(), "controlButton").contentItem.name, "eye")
        mouseClick(c, 640, 400)
        keyClick(Qt.Key_A)
        compare(sent.count, 0)
        verify(c.activeFocus) // a click still takes the keyboard
        mouseClick(findNamed(viewer(), "controlButton"))
        verify(Session.allowControlInput)

        mouseClick(findNamed(viewer(), "modePill_touchStyle"))
        compare(c.inputMode, "touchStyle")
        sent.clear()
        mousePress(c, 640, 400)
        rig.advance(419)
        compare(sent.count, 0)
        rig.advance(1)
        compare(types(), ["mouseMove", "rightMouseDown", "rightMouseUp"])
        mouseRelease(c, 640, 400)
        compare(sent.count, 3) // the release after a long press sends nothing
    }

    function test_toolbarActions() {
        openViewer()
        mouseClick(findNamed(viewer(), "scaleButton"))
        verify(!canvas().fitToWindow)
        compare(findNamed(viewer(), "scaleButton").text, "1:1")
        mouseClick(findNamed(viewer(), "hideButton"))
        tryVerify(() => findNamed(viewer(), "collapsedStrip").opacity === 1)
        mouseClick(findNamed(viewer(), "strip_show"))
        tryVerify(() => findNamed(viewer(), "toolbar").opacity === 1)

        // Files keeps the session and shows the transfers; Exit ends it.
        mouseClick(findNamed(viewer(), "filesButton"))
        verify(!Session.showRemoteViewer)
        compare(Ui.selectedTab, "files")
        compare(Session.connectionState, "connected")
        Session.showRemoteViewer = true
        tryVerify(() => viewer() !== null)
        compare(canvas().fitToWindow, true) // a new showing starts fitted
        mouseClick(findNamed(viewer(), "exitButton"))
        verify(!Session.showRemoteViewer)
    }

    // The quality menu is drawn in the theme, and each preset's title shows whole.
    function test_qualityMenuIsThemedAndShowsEveryTitleWhole_data() {
        return [{ tag: "en" }, { tag: "vi" }]
    }
    function test_qualityMenuIsThemedAndShowsEveryTitleWhole(data) {
        Ui.setManualLanguage(data.tag)
        openViewer()
        mouseClick(findNamed(viewer(), "qualityButton"))
        const menu = findNamed(viewer(), "qualityMenu")
        tryVerify(() => menu.opened)
        compare(menu.background.color, ZRTheme.cardElevated)
        compare(menu.count, Settings.qualityPresets.length)
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            compare(item.text, Ui.strings["quality." + Settings.qualityPresets[i]])
            verify(item.width >= item.implicitWidth, item.text)
        }
        menu.close()
        tryVerify(() => !menu.visible)
    }

    function test_vietnameseTexts() {
        Ui.setManualLanguage("vi")
        openViewer()
        rig.setSession("error", "controller")
        Session.showRemoteViewer = true
        rig.run()
        compare(findNamed(viewer(), "bannerTitle").text, "Kết nối bị gián đoạn")
        compare(findNamed(viewer(), "exitViewerButton").text, "Thoát cửa sổ")
        compare(findNamed(viewer(), "exitButton").text, "Thoát")
    }
}
