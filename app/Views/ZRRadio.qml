import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// One choice of a radio group, white label, emerald dot.
RadioButton {
    id: control

    font: ZRFonts.font(13)
    spacing: 9
    padding: 2

    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: 8
        color: Qt.rgba(1, 1, 1, 0.06)
        border.width: 1
        border.color: control.checked ? ZRTheme.emerald : ZRTheme.glassHighlight
        Rectangle {
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
            color: ZRTheme.emerald
            visible: control.checked
        }
    }
    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: "white"
        verticalAlignment: Text.AlignVCenter
    }
}
