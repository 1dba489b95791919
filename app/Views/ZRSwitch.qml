import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// A switch with its title before it. `toggled` carries the user's new value; the shown value is
// the caller's `checked` binding.
Switch {
    id: control

    property real fontSize: 12
    property color textColor: "white"

    spacing: 8
    padding: 0
    font: ZRFonts.font(fontSize)

    indicator: Rectangle {
        x: control.width - width
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 34
        implicitHeight: 20
        radius: height / 2
        color: control.checked ? ZRTheme.emerald : Qt.rgba(1, 1, 1, 0.14)
        border.width: control.visualFocus ? 2 : 0
        border.color: ZRTheme.platinum
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            radius: 8
            color: "white"
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Text {
        rightPadding: control.indicator.width + control.spacing
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.textColor
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
