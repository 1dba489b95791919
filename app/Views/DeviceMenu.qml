import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// The dark pop-up menu of a device card.
Menu {
    padding: 5
    background: Rectangle {
        implicitWidth: 230
        radius: 9
        color: ZRTheme.cardElevated
        border.width: 1
        border.color: ZRTheme.glassBorder
    }
}
