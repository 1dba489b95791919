import QtQuick

// A rounded rectangle filled with a ZRTheme gradient value (e.g. ZRTheme.brandGradient), the
// gradient running between its unit points of this rectangle's bounds.
Canvas {
    id: root

    property var gradient: ZRTheme.brandGradient
    property real radius: 0
    tileSize: Qt.size(Math.max(1, Math.ceil(width)), Math.max(1, Math.ceil(height)))

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        if (!gradient || width <= 0 || height <= 0)
            return
        ctx.beginPath()
        ctx.roundedRect(0, 0, width, height, radius, radius)
        ctx.fillStyle = ZRTheme.fillStyle(ctx, gradient, 0, 0, width, height)
        ctx.fill()
    }

    onGradientChanged: requestPaint()
    onRadiusChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
}
