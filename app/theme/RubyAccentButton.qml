import QtQuick
import QtQuick.Controls.Basic

// The accent action: white bold text on a ruby capsule. While pressed the capsule dims and the
// button shrinks a little, at once.
Button {
    id: control

    property string symbol

    font: ZRFonts.font(12, "bold")
    leftPadding: 14
    rightPadding: 14
    topPadding: 7
    bottomPadding: 7
    opacity: enabled ? 1.0 : 0.45
    scale: down ? 0.98 : 1.0

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: ZRButtonLabel {
        alignment: Qt.AlignHCenter
        text: control.text
        symbol: control.symbol
        font: control.font
        color: "white"
    }

    background: Item {
        implicitHeight: 20
        Rectangle {
            objectName: "capsule"
            anchors.fill: parent
            radius: height / 2
            color: ZRTheme.ruby
            opacity: control.down ? 0.85 : 1.0
        }
        ZRFocusRing {
            visible: control.visualFocus
            radius_: parent.height / 2
        }
    }
}
