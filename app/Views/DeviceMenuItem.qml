import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// One entry of a device card's menu; an absent entry takes no room. An entry of a choice
// (`choice`) shows a tick while it is the one chosen (`marked`).
MenuItem {
    id: item

    property bool present: true
    property bool destructive: false
    property bool choice: false
    property bool marked: false

    visible: present
    height: present ? implicitHeight : 0
    enabled: present
    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    font: ZRFonts.font(12.5)

    contentItem: Item {
        implicitWidth: title.implicitWidth + (item.choice ? tick.implicitWidth + 8 : 0)
        implicitHeight: title.implicitHeight
        Text {
            id: title
            anchors.left: parent.left
            anchors.right: item.choice ? tick.left : parent.right
            anchors.rightMargin: item.choice ? 8 : 0
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            textFormat: Text.PlainText
            font: item.font
            color: item.destructive ? ZRTheme.rose : "white"
            elide: Text.ElideRight
        }
        ZRSymbol {
            id: tick
            objectName: "tick"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: item.choice && item.marked
            name: "checkmark"
            size: 12
            weight: "semibold"
            color: ZRTheme.cyanAccent
        }
    }
    background: Rectangle {
        radius: 6
        color: item.highlighted ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
    }
}
