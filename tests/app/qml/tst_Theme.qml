import QtQuick
import QtTest
import Zorvane.Theme

// The palette, the gradients, the fonts, the symbol table and the logo mark's measures.
Item {
    id: root
    width: 200
    height: 200

    Component {
        id: logoComponent
        ZRLogoMark {}
    }

    Component {
        id: logoOnCanvas
        Rectangle {
            width: 120
            height: 120
            color: ZRTheme.canvasBg
            property alias logo: logo
            ZRLogoMark {
                id: logo
                size: 60
                x: 30
                y: 20
            }
        }
    }

    TextMetrics {
        id: metrics
    }

    TestCase {
        name: "Theme"
        when: windowShown

        // The font probe comes with the theme's own test program.
        function needProbe() {
            if (typeof themeProbe === "undefined")
                skip("needs the font probe of zr_theme_qml_tests")
        }

        function near(actual, expected, what) {
            verify(Math.abs(actual - expected) < 2e-4, `${what}: ${actual} != ${expected}`)
        }

        function compareColor(c, r, g, b, a, what) {
            near(c.r, r, what + ".r")
            near(c.g, g, what + ".g")
            near(c.b, b, what + ".b")
            near(c.a, a, what + ".a")
        }

        function test_colours_data() {
            return [
                { tag: "canvasBg", r: 0.035, g: 0.039, b: 0.047, a: 1 },
                { tag: "sidebarBg", r: 0.055, g: 0.06, b: 0.071, a: 1 },
                { tag: "cardBg", r: 0.086, g: 0.094, b: 0.11, a: 1 },
                { tag: "cardElevated", r: 0.118, g: 0.125, b: 0.145, a: 1 },
                { tag: "platinum", r: 0.961, g: 0.961, b: 0.969, a: 1 },
                { tag: "ruby", r: 0.882, g: 0.114, b: 0.282, a: 1 },
                { tag: "emerald", r: 0.063, g: 0.725, b: 0.506, a: 1 },
                { tag: "slate", r: 0.525, g: 0.525, b: 0.545, a: 1 },
                { tag: "amber", r: 0.961, g: 0.62, b: 0.043, a: 1 },
                { tag: "glassBorder", r: 1, g: 1, b: 1, a: 0.1 },
                { tag: "glassHighlight", r: 1, g: 1, b: 1, a: 0.18 },
                { tag: "electricBlue", r: 1, g: 1, b: 1, a: 0.22 },
                { tag: "vividPurple", r: 1, g: 1, b: 1, a: 0.14 },
                { tag: "cyanAccent", r: 0.063, g: 0.725, b: 0.506, a: 1 },
                { tag: "purpleAccent", r: 0.882, g: 0.114, b: 0.282, a: 1 },
                { tag: "rose", r: 0.882, g: 0.114, b: 0.282, a: 1 }
            ]
        }

        function test_colours(data) {
            compareColor(ZRTheme[data.tag], data.r, data.g, data.b, data.a, data.tag)
        }

        // A lower opacity scales a translucent colour's own: electricBlue at 0.22 is a faint veil.
        function test_opacityMultiplies() {
            compareColor(ZRTheme.withAlpha(ZRTheme.electricBlue, 0.5), 1, 1, 1, 0.11, "electricBlue at 0.5")
            compareColor(ZRTheme.withAlpha(ZRTheme.emerald, 0.5), 0.063, 0.725, 0.506, 0.5, "emerald at 0.5")
        }

        function test_aliasesAreTheSameColour() {
            verify(Qt.colorEqual(ZRTheme.cyanAccent, ZRTheme.emerald))
            verify(Qt.colorEqual(ZRTheme.purpleAccent, ZRTheme.ruby))
            verify(Qt.colorEqual(ZRTheme.rose, ZRTheme.ruby))
        }

        function test_gradients_data() {
            return [
                { tag: "brandGradient", start: [0.5, 0], end: [0.5, 1],
                  stops: [[0.961, 0.961, 0.969, 1], [0.84, 0.85, 0.88, 1]] },
                { tag: "cyanPurpleGradient", start: [0, 0.5], end: [1, 0.5],
                  stops: [[0.961, 0.961, 0.969, 1], [0.063, 0.725, 0.506, 1]] },
                { tag: "subtleGlowGradient", start: [0, 0], end: [1, 1],
                  stops: [[0.063, 0.725, 0.506, 0.1], [1, 1, 1, 0.03], [0, 0, 0, 0]] }
            ]
        }

        function test_gradients(data) {
            const g = ZRTheme[data.tag]
            compare(g.start.x, data.start[0])
            compare(g.start.y, data.start[1])
            compare(g.end.x, data.end[0])
            compare(g.end.y, data.end[1])
            compare(g.stops.length, data.stops.length)
            for (let i = 0; i < data.stops.length; ++i) {
                near(g.stops[i].position, i / (data.stops.length - 1), `stop ${i} position`)
                const s = data.stops[i]
                compareColor(g.stops[i].color, s[0], s[1], s[2], s[3], `stop ${i}`)
            }
        }

        // Sizes are points, drawn as device-independent pixels; weights by their names.
        function test_fontHelper_data() {
            return [
                { tag: "13 bold", size: 13, weight: "bold", design: undefined, family: "Inter", qtWeight: Font.Bold },
                { tag: "12.5 medium", size: 12.5, weight: "medium", design: "default", family: "Inter",
                  qtWeight: Font.Medium },
                { tag: "11.5 semibold", size: 11.5, weight: "semibold", design: undefined, family: "Inter",
                  qtWeight: Font.DemiBold },
                { tag: "22 bold rounded", size: 22, weight: "bold", design: "rounded", family: "Comfortaa",
                  qtWeight: Font.Bold },
                { tag: "11.5 semibold monospaced", size: 11.5, weight: "semibold", design: "monospaced",
                  family: "Noto Sans Mono", qtWeight: Font.DemiBold },
                { tag: "default weight", size: 13, weight: undefined, design: undefined, family: "Inter",
                  qtWeight: Font.Normal }
            ]
        }

        function test_fontHelper(data) {
            const f = ZRFonts.font(data.size, data.weight, data.design)
            compare(f.family, data.family)
            compare(f.weight, data.qtWeight)
            near(f.pointSize * ZRFonts.logicalDpi / 72, data.size, "size in pixels")
            const text = Qt.createQmlObject("import QtQuick; Text { text: 'Xin chào' }", root)
            text.font = f
            // Drawn at whole pixels: the nearest one, either way for a half.
            verify(Math.abs(text.fontInfo.pixelSize - data.size) <= 0.5, `drawn at ${text.fontInfo.pixelSize}`)
            text.destroy()
        }

        // The families are installed and are what the font system gives for every weight used.
        function test_familiesAreInstalled_data() {
            const rows = []
            for (const w of ["regular", "medium", "semibold", "bold", "black"])
                rows.push({ tag: "Inter " + w, family: ZRFonts.family, weight: ZRFonts.weights[w] })
            rows.push({ tag: "rounded bold", family: ZRFonts.roundedFamily, weight: Font.Bold })
            rows.push({ tag: "monospaced", family: ZRFonts.monospacedFamily, weight: Font.Normal })
            rows.push({ tag: "symbols", family: ZRSymbols.family, weight: Font.Normal })
            return rows
        }

        function test_familiesAreInstalled(data) {
            needProbe()
            compare(themeProbe.resolvedFamily(data.family, data.weight), data.family)
        }

        // A text that names no font gets the interface's face once the program installed it.
        function test_applicationFont() {
            needProbe()
            const text = Qt.createQmlObject("import QtQuick; Text { text: 'Đã kết nối' }", root)
            compare(text.fontInfo.family, ZRFonts.family)
            compare(text.fontInfo.pixelSize, 13)
            text.destroy()
        }

        // Every Vietnamese text draws with the interface's own faces, never a fall-back.
        function test_vietnameseCoverage_data() {
            return [
                { tag: "text regular", family: ZRFonts.family, weight: Font.Normal },
                { tag: "text semibold", family: ZRFonts.family, weight: Font.DemiBold },
                { tag: "text bold", family: ZRFonts.family, weight: Font.Bold },
                { tag: "rounded bold", family: ZRFonts.roundedFamily, weight: Font.Bold },
                { tag: "monospaced", family: ZRFonts.monospacedFamily, weight: Font.Normal }
            ]
        }

        function test_vietnameseCoverage(data) {
            needProbe()
            const texts = themeProbe.vietnameseTexts()
            verify(texts.length > 100)
            // The probe sees a missing glyph when there is one.
            verify(themeProbe.missingCharacters(data.family, data.weight, "中") === "中")
            // The fixed two-language texts of the controls, too.
            texts.push("Ẩn mật khẩu / Hide password", "Hiện mật khẩu / Show password")
            const failures = []
            for (const text of texts) {
                const missing = themeProbe.missingCharacters(data.family, data.weight, text)
                if (missing !== "")
                    failures.push(`${missing} in "${text}"`)
            }
            compare(failures, [])
        }

        // Every symbol name the screens use has an entry, and every entry is a glyph of the icon font.
        function test_symbolTableCoversTheScreens() {
            const used = ["1.magnifyingglass", "arrow.clockwise", "arrow.clockwise.circle.fill",
                "arrow.down.circle.fill", "arrow.down.left.square.fill", "arrow.down.right.and.arrow.up.left",
                "arrow.up.arrow.down.circle", "arrow.up.arrow.down.circle.fill", "arrow.up.circle.fill",
                "arrow.up.doc.fill", "arrow.up.left.and.arrow.down.right", "arrow.up.right.square.fill",
                "bolt.circle.fill", "bolt.fill", "bolt.horizontal.circle.fill", "checkmark", "checkmark.circle.fill",
                "checkmark.seal.fill", "checkmark.shield.fill", "chevron.down", "chevron.up", "clock.arrow.circlepath",
                "cursorarrow", "cursorarrow.click.2", "desktopcomputer", "desktopcomputer.trianglebadge.exclamationmark",
                "display", "display.and.arrow.down", "doc.badge.arrow.up", "doc.on.clipboard", "doc.on.clipboard.fill",
                "doc.on.doc", "ellipsis", "envelope.fill", "exclamationmark.circle.fill",
                "exclamationmark.triangle.fill", "eye", "eye.fill", "eye.slash", "eye.slash.fill",
                "eye.trianglebadge.exclamationmark.fill", "gearshape.fill", "globe", "hand.raised",
                "hand.raised.slash", "hand.tap", "info.circle", "key.fill", "key.shield.fill", "laptopcomputer",
                "link.badge.plus", "lock.shield", "lock.shield.fill", "macbook.and.iphone", "magnifyingglass",
                "network", "pencil", "person.2.badge.key.fill", "person.badge.shield.checkmark.fill", "play.fill",
                "plus", "questionmark.circle.fill", "shield.lefthalf.filled", "sidebar.right", "slider.horizontal.3",
                "sparkles.tv", "square.grid.2x2.fill", "star", "star.fill", "star.slash", "trash", "wifi",
                "wifi.exclamationmark", "xmark.circle.fill", "xmark.octagon.fill"]
            const missing = used.filter(name => ZRSymbols.glyph(name) === "")
            compare(missing, [])
            compare(ZRSymbols.glyph("no.such.symbol"), "")
        }

        function test_symbolGlyphs_data() {
            return ZRSymbols.names.map(name => ({ tag: name, name: name }))
        }

        function test_symbolGlyphs(data) {
            needProbe()
            const code = ZRSymbols.codePoints[data.name]
            verify(themeProbe.hasGlyph(ZRSymbols.family, code), `U+${code.toString(16)} is not in the icon font`)
            metrics.font.family = ZRSymbols.family
            metrics.font.pixelSize = 24
            metrics.text = ZRSymbols.glyph(data.name)
            verify(metrics.advanceWidth > 0)
            verify(metrics.tightBoundingRect.width > 0)
        }

        function test_symbolFontIsLoadedFromItsFile() {
            tryCompare(ZRSymbols.loader, "status", FontLoader.Ready)
            compare(ZRSymbols.family, "Material Icons")
        }

        function test_logoMeasures_data() {
            return [
                { tag: "default 36", size: undefined, frame: 36, corner: 9.36, outline: 1.62, glow: 7.92, offset: 2.16,
                  letter: 19.44 },
                { tag: "sidebar 38", size: 38, frame: 38, corner: 9.88, outline: 1.71, glow: 8.36, offset: 2.28,
                  letter: 20.52 },
                { tag: "20 keeps the floor", size: 20, frame: 20, corner: 5.2, outline: 1.3, glow: 4.4, offset: 1.2,
                  letter: 10.8 },
                { tag: "28 below the knee", size: 28, frame: 28, corner: 7.28, outline: 1.3, glow: 6.16, offset: 1.68,
                  letter: 15.12 },
                { tag: "29 above the knee", size: 29, frame: 29, corner: 7.54, outline: 1.305, glow: 6.38,
                  offset: 1.74, letter: 15.66 }
            ]
        }

        function test_logoMeasures(data) {
            const logo = createTemporaryObject(logoComponent, root, data.size === undefined ? {} : { size: data.size })
            compare(logo.width, data.frame)
            compare(logo.height, data.frame)
            near(logo.cornerRadius, data.corner, "corner")
            near(logo.outlineWidth, data.outline, "outline")
            near(logo.glowRadius, data.glow, "glow")
            near(logo.glowOffset, data.offset, "offset")
            near(logo.letterSize, data.letter, "letter")
        }

        // The drawn mark: a dark tile, an emerald rim, a light letter, and a green glow below the
        // frame that the frame does not clip.
        function test_logoPixels() {
            const host = createTemporaryObject(logoOnCanvas, root)
            waitForRendering(host)
            const image = grabImage(host)
            const at = (x, y) => image.pixel(host.logo.x + x, host.logo.y + y)
            const tile = at(14, 40)
            verify(tile.r < 0.1 && tile.g < 0.1 && tile.b < 0.1, `tile ${tile}`)
            const rim = at(1, 30)
            verify(rim.g > 2 * rim.r && rim.g > rim.b && rim.g > 0.15, `rim ${rim}`)
            const letter = at(30, 30)
            let light = false
            for (let dx = -6; dx <= 6 && !light; ++dx) {
                const p = at(30 + dx, 30)
                light = p.r > 0.6 && p.g > 0.6 && p.b > 0.6
            }
            verify(light, "no light letter across the middle")
            const below = at(30, 62)
            const background = image.pixel(2, 2)
            verify(below.g > background.g + 0.03, `no glow below the frame: ${below} vs ${background}`)
        }
    }
}
