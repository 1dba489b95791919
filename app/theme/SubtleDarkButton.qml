import QtQuick
import QtQuick.Controls.Basic

// The secondary action, or a destructive one in rose: medium text on a faint rounded plate with
// a hairline. While pressed the whole button fades; it keeps its size.
Button {
    id: control

    property bool destructive: false
    property string symbol

    font: ZRFonts.font(12.5, "medium")
    leftPadding: 12
    rightPadding: 12
    topPadding: 7
    bottomPadding: 7
    opacity: !enabled ? 0.45 : down ? 0.78 : 1.0

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: ZRButtonLabel {
        alignment: Qt.AlignHCenter
        text: control.text
        symbol: control.symbol
        font: control.font
        color: control.destructive ? ZRTheme.rose : Qt.rgba(1, 1, 1, 0.9)
    }

    background: Item {
        implicitHeight: 20
        Rectangle {
            objectName: "plate"
            anchors.fill: parent
            radius: 8
            color: control.destructive ? ZRTheme.withAlpha(ZRTheme.rose, 0.14) : Qt.rgba(1, 1, 1, 0.07)
        }
        // The hairline is centred on the plate's edge.
        Rectangle {
            objectName: "outline"
            anchors.fill: parent
            anchors.margins: -0.5
            radius: 8.5
            color: "transparent"
            border.width: 1
            border.color: control.destructive ? ZRTheme.withAlpha(ZRTheme.rose, 0.35) : ZRTheme.glassBorder
        }
        ZRFocusRing {
            visible: control.visualFocus
            radius_: 8
        }
    }
}
