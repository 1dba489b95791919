import QtQuick

// The soft shadow of a rounded rectangle the size of its parent (place it under the shape):
// only the shadow outside the shape is drawn, so a translucent shape above does not show it.
Canvas {
    id: root

    property color color: Qt.rgba(0, 0, 0, 0.3)
    property real blur: 8
    property real offsetX: 0
    property real offsetY: 0
    property real radius: 0

    readonly property real margin: Math.ceil(blur * 2.5 + Math.abs(offsetX) + Math.abs(offsetY)) + 2
    readonly property real shapeWidth: parent ? parent.width : 0
    readonly property real shapeHeight: parent ? parent.height : 0

    x: -margin
    // One tile for the whole canvas: a blur drawn tile by tile shows seams.
    tileSize: Qt.size(Math.max(1, Math.ceil(width)), Math.max(1, Math.ceil(height)))
    y: -margin
    width: shapeWidth + 2 * margin
    height: shapeHeight + 2 * margin

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        if (shapeWidth <= 0 || shapeHeight <= 0)
            return
        // The shape casts the shadow, then is cut out again, leaving the shadow alone.
        ctx.shadowColor = color
        ctx.shadowBlur = blur
        ctx.shadowOffsetX = offsetX
        ctx.shadowOffsetY = offsetY
        ctx.beginPath()
        ctx.roundedRect(margin, margin, shapeWidth, shapeHeight, radius, radius)
        ctx.fillStyle = color
        ctx.fill()
        ctx.shadowColor = "transparent"
        ctx.globalCompositeOperation = "destination-out"
        ctx.fillStyle = "black"
        ctx.fill()
    }

    onColorChanged: requestPaint()
    onBlurChanged: requestPaint()
    onRadiusChanged: requestPaint()
    onShapeWidthChanged: requestPaint()
    onShapeHeightChanged: requestPaint()
    onOffsetXChanged: requestPaint()
    onOffsetYChanged: requestPaint()
}
