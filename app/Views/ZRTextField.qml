import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// A plain single-line field on a faint rounded plate, with an optional hairline. What the user
// types is shown as typed, never as rich text.
TextField {
    id: field

    property real fontSize: 13
    property string design: ""
    property real plateOpacity: 0.06
    property bool outlined: true

    leftPadding: 10
    rightPadding: 10
    topPadding: 8
    bottomPadding: 8
    font: ZRFonts.font(fontSize, "regular", design)
    color: "white"
    placeholderTextColor: Qt.rgba(1, 1, 1, 0.3)
    selectionColor: ZRTheme.withAlpha(ZRTheme.emerald, 0.45)
    selectedTextColor: "white"
    selectByMouse: true

    background: Item {
        implicitWidth: 120
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: Qt.rgba(1, 1, 1, field.plateOpacity)
        }
        Rectangle {
            visible: field.outlined
            anchors.fill: parent
            anchors.margins: -0.5
            radius: 8.5
            color: "transparent"
            border.width: 1
            border.color: field.activeFocus ? ZRTheme.withAlpha(ZRTheme.emerald, 0.55) : ZRTheme.glassBorder
        }
    }
}
