import QtQuick

// One symbol of the interface by its name, at a size in points like text, in a colour or painted
// with a gradient (a ZRTheme gradient value).
Item {
    id: root

    property string name
    property real size: 13
    property string weight: "regular"
    property color color: "white"
    property var gradient: null

    readonly property string glyph: ZRSymbols.glyph(name)

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    onNameChanged: {
        if (name !== "" && glyph === "")
            console.warn("ZRSymbol: no glyph for the symbol name", JSON.stringify(name))
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: root.glyph
        textFormat: Text.PlainText
        font.family: ZRSymbols.family
        font.pointSize: ZRFonts.pointSize(root.size * ZRSymbols.glyphScale)
        font.weight: ZRFonts.weights[root.weight] !== undefined ? ZRFonts.weights[root.weight] : Font.Normal
        color: root.color
        visible: !root.gradient
    }

    Loader {
        anchors.fill: label
        active: !!root.gradient
        sourceComponent: Canvas {
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.font = `${Math.round(label.fontInfo.pixelSize)}px "${ZRSymbols.family}"`
                ctx.textAlign = "center"
                ctx.textBaseline = "middle"
                ctx.fillStyle = ZRTheme.fillStyle(ctx, root.gradient, 0, 0, width, height)
                ctx.fillText(root.glyph, width / 2, height / 2)
            }
            Connections {
                target: root
                function onGlyphChanged() { requestPaint() }
                function onGradientChanged() { requestPaint() }
                function onSizeChanged() { requestPaint() }
            }
        }
    }
}
