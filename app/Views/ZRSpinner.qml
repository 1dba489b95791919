import QtQuick

// An indeterminate spinner: eight dots round a circle, fading behind the leading one, turning
// once a second, in `color`. Plain rectangles, so it draws the same on every renderer.
Item {
    id: spinner

    property color color: "white"

    implicitWidth: 20
    implicitHeight: 20

    Item {
        id: wheel
        anchors.fill: parent

        Repeater {
            model: 8
            delegate: Rectangle {
                required property int index
                readonly property real dot: Math.max(2, spinner.width * 0.2)
                readonly property real angle: index / 8 * 2 * Math.PI
                width: dot
                height: dot
                radius: dot / 2
                color: spinner.color
                opacity: 0.2 + 0.8 * index / 7
                x: spinner.width / 2 + (spinner.width / 2 - dot / 2) * Math.cos(angle) - dot / 2
                y: spinner.height / 2 + (spinner.height / 2 - dot / 2) * Math.sin(angle) - dot / 2
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
