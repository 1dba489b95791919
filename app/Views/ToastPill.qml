import QtQuick
import Zorvane.Theme

// A short message at the top of the window: a tick or, for an error, a warning triangle, and
// the text as given (it may run to several lines). It has no action; only the pill itself
// covers what lies beneath it.
Item {
    id: root

    property string message
    property bool isError: false
    property real maximumWidth: 600
    readonly property color tint: isError ? ZRTheme.rose : ZRTheme.emerald

    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 20
    width: implicitWidth
    height: implicitHeight

    // Takes the clicks that land on the pill, and only those.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    ZRShadow {
        color: Qt.rgba(0, 0, 0, 0.45)
        blur: 12
        offsetY: 5
        radius: root.height / 2
    }
    Rectangle {
        objectName: "capsule"
        anchors.fill: parent
        radius: height / 2
        color: ZRTheme.withAlpha(ZRTheme.sidebarBg, 0.96)
    }
    Rectangle {
        objectName: "outline"
        anchors.fill: parent
        anchors.margins: -0.6
        radius: height / 2
        color: "transparent"
        border.width: 1.2
        border.color: ZRTheme.withAlpha(root.tint, 0.55)
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 9

        ZRSymbol {
            objectName: "icon"
            anchors.verticalCenter: parent.verticalCenter
            name: root.isError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
            size: 13
            color: root.tint
        }
        Text {
            id: label
            objectName: "message"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, Math.max(0, root.maximumWidth - 32 - 9 - 16))
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: ZRFonts.font(12.5, "semibold")
            color: "white"
        }
    }
}
