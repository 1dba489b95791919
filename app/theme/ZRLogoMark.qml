import QtQuick

// The application's logo: a dark rounded tile with an emerald outline and glow, and a "Z"
// monogram over it. Exactly `size` by `size` points; every measure is a fraction of `size`, and
// the glow spills outside that frame.
Item {
    id: root

    property real size: 36

    readonly property real cornerRadius: 0.26 * size
    readonly property real outlineWidth: Math.max(0.045 * size, 1.3)
    readonly property real glowRadius: 0.22 * size
    readonly property real glowOffset: 0.06 * size
    readonly property real letterSize: 0.54 * size

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Canvas {
        id: canvas

        // Room for the glow on every side, so the frame itself stays size by size.
        readonly property real margin: Math.ceil(root.glowRadius * 1.5 + root.glowOffset + root.outlineWidth) + 2

        x: -margin
        // One tile for the whole canvas: a blur drawn tile by tile shows seams.
        tileSize: Qt.size(Math.max(1, Math.ceil(width)), Math.max(1, Math.ceil(height)))
        y: -margin
        width: root.size + 2 * margin
        height: root.size + 2 * margin

        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const s = root.size
            const m = margin
            const path = () => {
                ctx.beginPath()
                ctx.roundedRect(m, m, s, s, root.cornerRadius, root.cornerRadius)
            }

            // Tile with its glow.
            ctx.save()
            ctx.shadowColor = ZRTheme.withAlpha(ZRTheme.emerald, 0.32)
            ctx.shadowBlur = root.glowRadius
            ctx.shadowOffsetX = 0
            ctx.shadowOffsetY = root.glowOffset
            path()
            ctx.fillStyle = ZRTheme.fillStyle(ctx, ZRTheme.gradient([Qt.rgba(0.055, 0.06, 0.07, 1), Qt.rgba(0.025,
                0.028, 0.035, 1)], Qt.point(0, 0), Qt.point(1, 1)), m, m, s, s)
            ctx.fill()
            ctx.restore()

            // Outline, centred on the tile's edge.
            path()
            ctx.lineWidth = root.outlineWidth
            ctx.lineCap = "butt"
            ctx.lineJoin = "miter"
            ctx.miterLimit = 10
            ctx.strokeStyle = ZRTheme.fillStyle(ctx, ZRTheme.gradient([ZRTheme.withAlpha(ZRTheme.emerald, 0.95),
                ZRTheme.withAlpha(ZRTheme.emerald, 0.35)], Qt.point(0, 0), Qt.point(1, 1)), m, m, s, s)
            ctx.stroke()

            // Monogram: the gradient spans the letter's line box, top to bottom. The rounded face's
            // heaviest weight is bold; a round-joined outline in the same paint makes it black.
            const line = root.letterSize * 1.2
            const top = m + (s - line) / 2
            const paint = ZRTheme.fillStyle(ctx, ZRTheme.gradient(["white", Qt.rgba(0.78, 0.8, 0.84, 1)],
                Qt.point(0.5, 0), Qt.point(0.5, 1)), m, top, s, line)
            ctx.font = `bold ${Math.round(root.letterSize)}px "${ZRFonts.roundedFamily}"`
            ctx.textAlign = "center"
            ctx.textBaseline = "middle"
            ctx.fillStyle = paint
            ctx.fillText("Z", m + s / 2, m + s / 2)
            ctx.lineWidth = root.letterSize * 0.07
            ctx.lineJoin = "round"
            ctx.strokeStyle = paint
            ctx.strokeText("Z", m + s / 2, m + s / 2)
        }
    }

    onSizeChanged: canvas.requestPaint()
}
