import QtQuick

// An indeterminate spinner: a three-quarter ring turning once a second, in `color`.
Item {
    id: spinner

    property color color: "white"
    property real lineWidth: 2.5

    implicitWidth: 20
    implicitHeight: 20

    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = spinner.lineWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = spinner.color
            const r = Math.min(width, height) / 2 - spinner.lineWidth
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
    onColorChanged: ring.requestPaint()
}
