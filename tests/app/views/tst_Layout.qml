import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The main window with every section, in both languages, at the smallest size and a large one:
// no text is cut or spills out of the window, the key surfaces have their colours, and each
// picture is kept in tests/artifacts/views of the build tree.
Item {
    id: root
    width: 1600
    height: 1000

    MainWindowView {
        id: view
    }

    TestCase {
        name: "Layout"
        when: windowShown

        // Texts that are meant to be cut to one line when they do not fit.
        readonly property var mayBeCut: ["reachabilityLine", "listenerLine"]

        function visibleTexts(item, found) {
            if (!item.visible || item.opacity === 0)
                return found
            if (item instanceof Text)
                found.push(item)
            for (let i = 0; i < item.children.length; ++i)
                visibleTexts(item.children[i], found)
            return found
        }

        // Inside a scrolling area a text may lie below the fold; it is reached by scrolling.
        function scrolls(item) {
            for (let p = item.parent; p; p = p.parent)
                if (p.flickableDirection !== undefined)
                    return true
            return false
        }

        function describe(text) {
            return `"${text.text}" (${text.objectName || "unnamed"})`
        }

        // Every text fits its box and the window; only the ones meant to be cut may be.
        function checkNoTextCut() {
            for (const text of visibleTexts(view, [])) {
                if (text.text === "")
                    continue
                if (mayBeCut.indexOf(text.objectName) < 0) {
                    verify(!text.truncated, describe(text) + " is cut")
                    if (text.wrapMode === Text.NoWrap)
                        verify(text.implicitWidth <= text.width + 0.5,
                            `${describe(text)} is ${text.implicitWidth} wide in ${text.width}`)
                }
                if (scrolls(text))
                    continue
                const topLeft = text.mapToItem(view, 0, 0)
                verify(topLeft.x >= -0.5 && topLeft.y >= -0.5, describe(text) + " starts outside the window")
                verify(topLeft.x + Math.min(text.width, text.implicitWidth) <= view.width + 0.5,
                    describe(text) + " runs past the window's right edge")
                verify(topLeft.y + text.height <= view.height + 0.5, describe(text) + " runs past the bottom")
            }
        }

        function over(top, alpha, under) {
            return Qt.rgba(top.r * alpha + under.r * (1 - alpha), top.g * alpha + under.g * (1 - alpha),
                top.b * alpha + under.b * (1 - alpha), 1)
        }

        function checkPixel(image, x, y, expected, what) {
            const seen = image.pixel(x, y)
            const close = Math.abs(seen.r - expected.r) < 0.02 && Math.abs(seen.g - expected.g) < 0.02
                && Math.abs(seen.b - expected.b) < 0.02
            verify(close, `${what} at ${x},${y}: ${seen}, expected ${expected}`)
        }

        function test_sections_data() {
            const cases = []
            for (const language of ["en", "vi"])
                for (const size of [{ name: "smallest", width: 1080, height: 680 }, { name: "large", width: 1600, height: 1000 }])
                    for (const section of ["home", "devices", "sharing", "files", "sessions", "settings", "help"])
                        cases.push({ tag: `${section}-${language}-${size.name}`, language: language, width: size.width,
                            height: size.height, section: section })
            return cases
        }

        function test_sections(data) {
            Ui.setManualLanguage(data.language)
            rig.run()
            Ui.selectedTab = data.section
            view.width = data.width
            view.height = data.height
            waitForRendering(view)
            // Saved first, so a failing case leaves its picture to look at.
            const image = grabImage(view)
            image.save(rig.artifactPath(`window-${data.tag}.png`))
            checkNoTextCut()

            compare(image.width, data.width)
            // The sidebar, the canvas beneath the screen, and the selected row.
            checkPixel(image, 3, data.height / 2, ZRTheme.sidebarBg, "sidebar")
            const row = findChild(view, "row_" + data.section)
            const rowPoint = row.mapToItem(view, row.width - 6, row.height / 2)
            checkPixel(image, rowPoint.x, rowPoint.y, over(Qt.rgba(1, 1, 1, 1), 0.22 * 0.22, ZRTheme.sidebarBg), "selected row")
            const other = findChild(view, "row_" + (data.section === "help" ? "home" : "help"))
            const otherPoint = other.mapToItem(view, other.width - 6, other.height / 2)
            checkPixel(image, otherPoint.x, otherPoint.y, ZRTheme.sidebarBg, "unselected row")
            checkPixel(image, 224 + 1 + 8, data.height - 4, ZRTheme.canvasBg, "canvas")
            if (view.showInspector)
                checkPixel(image, data.width - 4, data.height - 4, over(ZRTheme.sidebarBg, 0.75, ZRTheme.canvasBg), "inspector")
        }

        // The toast over the window, as a person sees it, for both kinds.
        function test_toastPicture_data() {
            return [{ tag: "done", isError: false, text: "Device ID copied" },
                    { tag: "error", isError: true, text: "Could not reach the relay: connection refused" }]
        }
        function test_toastPicture(data) {
            view.width = 1080
            view.height = 680
            Ui.selectedTab = "home"
            Ui.showToast(data.text, data.isError)
            waitForRendering(view)
            checkNoTextCut()
            const image = grabImage(view)
            image.save(rig.artifactPath(`toast-${data.tag}.png`))
            // The capsule's own colour just inside its left end, on the canvas.
            const toast = findChild(view, "toast")
            const inside = toast.mapToItem(view, toast.height / 2, 3)
            checkPixel(image, inside.x, inside.y, over(ZRTheme.sidebarBg, 0.96, ZRTheme.canvasBg), "toast")
            rig.advance(4000)
        }

        function cleanupTestCase() {
            Ui.setManualLanguage("en")
            rig.run()
        }
    }
}
