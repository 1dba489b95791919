import QtQuick
import QtQuick.Controls.Basic

// The primary action: dark bold text on a platinum capsule with a faint white glow. While
// pressed, only the capsule dims and the whole button shrinks a little, both eased over 0.12 s.
Button {
    id: control

    property bool compact: false
    property string symbol

    font: ZRFonts.font(compact ? 12 : 13, "bold")
    leftPadding: compact ? 14 : 18
    rightPadding: compact ? 14 : 18
    topPadding: compact ? 7 : 9
    bottomPadding: compact ? 7 : 9
    opacity: enabled ? 1.0 : 0.45
    scale: down ? 0.98 : 1.0
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: ZRButtonLabel {
        alignment: Qt.AlignHCenter
        text: control.text
        symbol: control.symbol
        font: control.font
        color: ZRTheme.canvasBg
    }

    background: Item {
        implicitHeight: 20
        ZRShadow {
            color: Qt.rgba(1, 1, 1, 0.12)
            blur: 8
            offsetY: 2
            radius: parent.height / 2
        }
        Rectangle {
            objectName: "capsule"
            anchors.fill: parent
            radius: height / 2
            color: ZRTheme.platinum
            opacity: control.down ? 0.84 : 1.0
            Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
        ZRFocusRing {
            visible: control.visualFocus
            radius_: parent.height / 2
        }
    }
}
