import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvane.Theme

// The shared controls: the glass card, the three buttons, the status pill and the password field,
// driven with the mouse and the keyboard.
Item {
    id: root
    width: 480
    height: 360

    Component {
        id: cardComponent
        ZRGlassCard {
            Rectangle {
                implicitWidth: 100
                implicitHeight: 40
                color: "transparent"
            }
        }
    }

    Component {
        id: primaryComponent
        PrimaryGradientButton { text: "Connect"; symbol: "play.fill" }
    }
    Component {
        id: rubyComponent
        RubyAccentButton { text: "Exit"; symbol: "xmark.circle.fill" }
    }
    Component {
        id: subtleComponent
        SubtleDarkButton { text: "Cancel" }
    }
    Component {
        id: pillComponent
        ZRStatusPill { strings: texts.strings }
    }
    Component {
        id: textComponent
        Text { textFormat: Text.PlainText }
    }

    Component {
        id: formComponent
        Column {
            property alias first: first
            property alias second: second
            property alias button: button
            property int submits: 0
            property int clicks: 0
            spacing: 8
            ZRPasswordField {
                id: first
                width: 260
                placeholder: "Password"
                onSubmit: parent.submits += 1
            }
            ZRPasswordField {
                id: second
                width: 260
                placeholder: "Host password"
            }
            PrimaryGradientButton {
                id: button
                text: "Save"
                onClicked: parent.clicks += 1
            }
        }
    }

    SignalSpy {
        id: clickedSpy
        signalName: "clicked"
    }

    TestCase {
        name: "Controls"
        when: windowShown

        function findChild(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findChild(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function near(actual, expected, what) {
            verify(Math.abs(actual - expected) < 2e-3, `${what}: ${actual} != ${expected}`)
        }

        // Texts keep 8 bits a channel.
        function sameColor(a, b) {
            return Math.abs(a.r - b.r) < 0.003 && Math.abs(a.g - b.g) < 0.003 && Math.abs(a.b - b.b) < 0.003
                && Math.abs(a.a - b.a) < 0.003
        }

        function pixelSize(font) {
            return font.pointSize * ZRFonts.logicalDpi / 72
        }

        // The application state hands the change on a later turn of its main queue (run by hand
        // where a rig drives it).
        function setLanguage(language) {
            texts.setManualLanguage(language)
            if (typeof rig !== "undefined")
                rig.run()
            tryCompare(texts, "language", language)
        }

        function init() {
            clickedSpy.clear()
        }

        function test_glassCard_data() {
            return [
                { tag: "plain 16", padding: 16, highlighted: false, width: 1.0, color: ZRTheme.glassBorder },
                { tag: "highlighted 14", padding: 14, highlighted: true, width: 1.3,
                  color: ZRTheme.withAlpha(ZRTheme.ruby, 0.65) }
            ]
        }

        function test_glassCard(data) {
            const card = createTemporaryObject(cardComponent, root, { padding: data.padding,
                highlighted: data.highlighted })
            compare(card.implicitWidth, 100 + 2 * data.padding)
            compare(card.implicitHeight, 40 + 2 * data.padding)
            const plate = findChild(card.background, "plate")
            compare(plate.radius, 18)
            verify(sameColor(plate.color, ZRTheme.withAlpha(ZRTheme.cardBg, 0.92)))
            const outline = findChild(card.background, "outline")
            near(outline.border.width, data.width, "outline width")
            verify(sameColor(outline.border.color, data.color))
            // Centred on the plate's edge: half the line lies outside the padded content.
            near(outline.width - card.width, data.width, "outline overhang")
        }

        function test_buttonMeasures_data() {
            return [
                { tag: "primary", component: primaryComponent, props: {}, size: 13, weight: Font.Bold, h: 18, v: 9 },
                { tag: "primary compact", component: primaryComponent, props: { compact: true }, size: 12,
                  weight: Font.Bold, h: 14, v: 7 },
                { tag: "accent", component: rubyComponent, props: {}, size: 12, weight: Font.Bold, h: 14, v: 7 },
                { tag: "subtle", component: subtleComponent, props: {}, size: 12.5, weight: Font.Medium, h: 12, v: 7 },
                { tag: "destructive", component: subtleComponent, props: { destructive: true }, size: 12.5,
                  weight: Font.Medium, h: 12, v: 7 }
            ]
        }

        function test_buttonMeasures(data) {
            const button = createTemporaryObject(data.component, root, data.props)
            near(pixelSize(button.font), data.size, "font size")
            compare(button.font.weight, data.weight)
            compare(button.leftPadding, data.h)
            compare(button.rightPadding, data.h)
            compare(button.topPadding, data.v)
            compare(button.bottomPadding, data.v)
            compare(button.implicitWidth, button.contentItem.implicitWidth + 2 * data.h)
        }

        function test_buttonColours_data() {
            return [
                { tag: "primary", component: primaryComponent, props: {}, text: ZRTheme.canvasBg, fill: ZRTheme.platinum },
                { tag: "accent", component: rubyComponent, props: {}, text: Qt.rgba(1, 1, 1, 1), fill: ZRTheme.ruby },
                { tag: "subtle", component: subtleComponent, props: {}, text: Qt.rgba(1, 1, 1, 0.9),
                  fill: Qt.rgba(1, 1, 1, 0.07), stroke: ZRTheme.glassBorder },
                { tag: "destructive", component: subtleComponent, props: { destructive: true }, text: ZRTheme.rose,
                  fill: ZRTheme.withAlpha(ZRTheme.rose, 0.14), stroke: ZRTheme.withAlpha(ZRTheme.rose, 0.35) }
            ]
        }

        function test_buttonColours(data) {
            const button = createTemporaryObject(data.component, root, data.props)
            verify(sameColor(button.contentItem.color, data.text))
            const fill = findChild(button.background, "capsule") || findChild(button.background, "plate")
            verify(sameColor(fill.color, data.fill))
            if (data.stroke)
                verify(sameColor(findChild(button.background, "outline").border.color, data.stroke))
        }

        // Pressing changes only what each style says; releasing restores it and clicks once.
        function test_pressed_data() {
            return [
                { tag: "primary", component: primaryComponent, fill: 0.84, scale: 0.98, opacity: 1.0, animated: true },
                { tag: "accent", component: rubyComponent, fill: 0.85, scale: 0.98, opacity: 1.0, animated: false },
                { tag: "subtle", component: subtleComponent, fill: 1.0, scale: 1.0, opacity: 0.78, animated: false }
            ]
        }

        function test_pressed(data) {
            const button = createTemporaryObject(data.component, root, { x: 20, y: 20 })
            clickedSpy.target = button
            const fill = findChild(button.background, "capsule") || findChild(button.background, "plate")
            mousePress(button)
            verify(button.down)
            if (!data.animated) {
                // No animation: the pressed look is there at once.
                compare(button.scale, data.scale)
                compare(fill.opacity, data.fill)
            }
            tryCompare(button, "scale", data.scale, 1000)
            tryCompare(fill, "opacity", data.fill, 1000)
            compare(button.opacity, data.opacity)
            compare(button.contentItem.opacity, 1.0)
            mouseRelease(button)
            tryCompare(button, "scale", 1.0, 1000)
            tryCompare(fill, "opacity", 1.0, 1000)
            compare(button.opacity, 1.0)
            compare(clickedSpy.count, 1)
        }

        function test_disabled_data() {
            return [
                { tag: "primary", component: primaryComponent },
                { tag: "accent", component: rubyComponent },
                { tag: "subtle", component: subtleComponent }
            ]
        }

        function test_disabled(data) {
            const button = createTemporaryObject(data.component, root, { x: 20, y: 20, enabled: false })
            clickedSpy.target = button
            compare(button.opacity, 0.45)
            mouseClick(button)
            verify(!button.down)
            compare(clickedSpy.count, 0)
            button.enabled = true
            compare(button.opacity, 1.0)
            mouseClick(button)
            compare(clickedSpy.count, 1)
        }

        // A label is shown as given, never as markup.
        function test_labelsArePlainText() {
            const button = createTemporaryObject(subtleComponent, root, { text: "<b>peer</b>" })
            const plain = createTemporaryObject(textComponent, root, { text: "<b>peer</b>", font: button.font })
            const label = button.contentItem.children[1]
            compare(label.text, "<b>peer</b>")
            compare(label.implicitWidth, plain.implicitWidth)
            const pill = createTemporaryObject(pillComponent, root, { status: "online", label: "<i>x</i>" })
            const pillText = findChild(pill, "label")
            const pillPlain = createTemporaryObject(textComponent, root, { text: "<i>x</i>", font: pillText.font })
            compare(pillText.implicitWidth, pillPlain.implicitWidth)
        }

        function test_statusPill_data() {
            return [
                { tag: "online", color: ZRTheme.emerald },
                { tag: "connected", color: ZRTheme.emerald },
                { tag: "connecting", color: ZRTheme.amber },
                { tag: "reconnecting", color: ZRTheme.amber },
                { tag: "offline", color: ZRTheme.slate },
                { tag: "error", color: ZRTheme.rose }
            ]
        }

        function test_statusPill(data) {
            const pill = createTemporaryObject(pillComponent, root, { status: data.tag })
            const label = findChild(pill, "label")
            verify(texts.statusLabel(data.tag) !== "")
            compare(label.text, texts.statusLabel(data.tag))
            verify(sameColor(pill.statusColor, data.color))
            verify(sameColor(label.color, data.color))
            verify(sameColor(findChild(pill, "dot").color, data.color))
            verify(sameColor(findChild(pill, "capsule").color, ZRTheme.withAlpha(data.color, 0.14)))
            verify(sameColor(findChild(pill, "outline").border.color, ZRTheme.withAlpha(data.color, 0.32)))
            near(findChild(pill, "outline").border.width, 0.8, "outline width")
            near(pixelSize(label.font), 11.5, "label size")
            compare(label.font.weight, Font.DemiBold)
        }

        function test_statusPillFollowsTheLanguage() {
            const pill = createTemporaryObject(pillComponent, root, { status: "connected" })
            const label = findChild(pill, "label")
            const before = texts.language
            const english = texts.pick("en", "vi") === "en" ? label.text : ""
            setLanguage("vi")
            compare(label.text, "Đã kết nối")
            setLanguage("en")
            verify(label.text !== "Đã kết nối" && label.text !== "")
            if (english !== "")
                compare(label.text, english)
            setLanguage(before)
        }

        function test_statusPillEdges() {
            const empty = createTemporaryObject(pillComponent, root, { status: "online", label: "" })
            // Only the dot and the padding.
            compare(empty.implicitWidth, 7 + 18)
            const unknown = createTemporaryObject(pillComponent, root, { status: "sleeping" })
            verify(sameColor(unknown.statusColor, ZRTheme.slate))
            compare(findChild(unknown, "label").text, "")
        }

        function test_passwordRevealKeepsTheText() {
            const form = createTemporaryObject(formComponent, root)
            const field = form.first
            mouseClick(field.entry)
            verify(field.entry.activeFocus)
            keyClick("s")
            keyClick("3")
            keyClick("c")
            compare(field.text, "s3c")
            compare(field.entry.echoMode, TextInput.Password)
            verify(field.entry.displayText !== "s3c")
            compare(field.entry.placeholderText, "Password")
            const eye = field.eyeButton
            compare(eye.width, 22)
            compare(eye.height, 22)
            compare(eye.ToolTip.text, "Hiện mật khẩu / Show password")
            const symbol = eye.contentItem.children[0]
            compare(symbol.name, "eye.fill")
            verify(sameColor(symbol.color, ZRTheme.slate))

            mouseClick(eye)
            verify(field.revealed)
            compare(field.entry.echoMode, TextInput.Normal)
            compare(field.entry.displayText, "s3c")
            compare(symbol.name, "eye.slash.fill")
            verify(sameColor(symbol.color, ZRTheme.cyanAccent))
            compare(eye.ToolTip.text, "Ẩn mật khẩu / Hide password")
            // A click on the eye leaves the focus in the entry.
            verify(field.entry.activeFocus)
            keyClick("!")
            compare(field.text, "s3c!")

            mouseClick(eye)
            verify(!field.revealed)
            compare(field.entry.echoMode, TextInput.Password)
            compare(field.text, "s3c!")
            compare(eye.ToolTip.text, "Hiện mật khẩu / Show password")
        }

        function test_passwordLook() {
            const form = createTemporaryObject(formComponent, root)
            const field = form.first
            near(pixelSize(field.entry.font), 13, "entry size")
            // The row is as tall as the taller of the entry and the eye's 22-point square.
            const rowHeight = Math.max(field.entry.implicitHeight, 22)
            compare(field.implicitHeight, rowHeight + 2 * 8)
            verify(sameColor(findChild(field, "plate").color, Qt.rgba(1, 1, 1, 0.06)))
            verify(sameColor(findChild(field, "outline").border.color, ZRTheme.glassBorder))
            field.borderColor = ZRTheme.ruby
            field.verticalPadding = 10
            verify(sameColor(findChild(field, "outline").border.color, ZRTheme.ruby))
            compare(field.implicitHeight, rowHeight + 2 * 10)
        }

        function test_returnRunsOnlyAGivenSubmit() {
            const form = createTemporaryObject(formComponent, root)
            mouseClick(form.first.entry)
            keyClick(Qt.Key_Return)
            compare(form.submits, 1)
            mouseClick(form.second.entry)
            keyClick(Qt.Key_Return)
            compare(form.submits, 1)
            compare(form.clicks, 0)
        }

        // Tab walks entry, eye, next entry, its eye, then the button; Space and Return press it.
        function test_keyboardFocus() {
            const form = createTemporaryObject(formComponent, root)
            form.first.entry.forceActiveFocus()
            const order = [form.first.eyeButton, form.second.entry, form.second.eyeButton, form.button]
            for (const item of order) {
                keyClick(Qt.Key_Tab)
                verify(item.activeFocus, `Tab did not reach ${item}`)
            }
            keyClick(Qt.Key_Backtab)
            verify(form.second.eyeButton.activeFocus)
            keyClick(Qt.Key_Space)
            verify(form.second.revealed)
            keyClick(Qt.Key_Tab)
            verify(form.button.activeFocus)
            verify(form.button.visualFocus)
            keyClick(Qt.Key_Space)
            compare(form.clicks, 1)
            keyClick(Qt.Key_Return)
            compare(form.clicks, 2)
            keyClick(Qt.Key_Enter)
            compare(form.clicks, 3)
        }
    }
}
