import QtQuick
import QtQuick.Layouts
import Zorvane.Theme

// One section in the sidebar: its symbol and title, the files row's activity dot, and the
// selected look.
ZRPlainButton {
    id: row

    property string destination
    property string symbol
    property string title
    property bool selected: false
    property bool activity: false

    objectName: "row_" + destination
    leftPadding: 12
    rightPadding: 12
    topPadding: 9
    bottomPadding: 9

    contentItem: RowLayout {
        spacing: 10
        ZRSymbol {
            objectName: "rowIcon"
            Layout.preferredWidth: 20
            name: row.symbol
            size: 13.5
            weight: "semibold"
            color: row.selected ? ZRTheme.cyanAccent : ZRTheme.slate
        }
        Text {
            objectName: "rowTitle"
            text: row.title
            textFormat: Text.PlainText
            font: ZRFonts.font(13, row.selected ? "semibold" : "medium")
            color: row.selected ? "white" : Qt.rgba(1, 1, 1, 0.76)
        }
        Item {
            Layout.fillWidth: true
        }
        Rectangle {
            objectName: "activityDot"
            visible: row.activity
            implicitWidth: 7
            implicitHeight: 7
            radius: 3.5
            color: ZRTheme.cyanAccent
        }
    }

    background: Rectangle {
        radius: 9
        color: row.selected ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.22) : "transparent"
        border.width: 1
        border.color: row.selected ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.45) : "transparent"
        ZRFocusRing {
            visible: row.visualFocus
            radius_: 9
        }
    }
}
