import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// One entry of a device card's menu; an absent entry takes no room.
MenuItem {
    id: item

    property bool present: true
    property bool destructive: false

    visible: present
    height: present ? implicitHeight : 0
    enabled: present
    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    font: ZRFonts.font(12.5)

    contentItem: Text {
        text: item.text
        textFormat: Text.PlainText
        font: item.font
        color: item.destructive ? ZRTheme.rose : "white"
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 6
        color: item.highlighted ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
    }
}
