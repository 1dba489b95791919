import QtQuick

// A device status as a pill: a dot and the label in the status colour, on a tinted capsule.
// `status` is the raw status value; `label` defaults to the status text found in `strings`, the
// string tables of the current language (Ui.strings where the screens have them; none: the raw
// value), and is shown exactly as given, as plain text.
Item {
    id: root

    property string status: "offline"
    property var strings: null
    property string label: strings ? (strings["status." + status] || "") : status

    readonly property color statusColor: colorFor(status)

    function colorFor(raw) {
        switch (raw) {
        case "online":
        case "connected":
            return ZRTheme.emerald
        case "connecting":
        case "reconnecting":
            return ZRTheme.amber
        case "error":
            return ZRTheme.rose
        default:
            return ZRTheme.slate
        }
    }

    implicitWidth: row.implicitWidth + 18
    implicitHeight: row.implicitHeight + 8

    Rectangle {
        objectName: "capsule"
        anchors.fill: parent
        radius: height / 2
        color: ZRTheme.withAlpha(root.statusColor, 0.14)
    }
    Rectangle {
        objectName: "outline"
        anchors.fill: parent
        anchors.margins: -0.4
        radius: height / 2
        color: "transparent"
        border.width: 0.8
        border.color: ZRTheme.withAlpha(root.statusColor, 0.32)
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6

        Rectangle {
            objectName: "dot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: root.statusColor
        }
        Text {
            objectName: "label"
            anchors.verticalCenter: parent.verticalCenter
            visible: text !== ""
            text: root.label
            textFormat: Text.PlainText
            font: ZRFonts.font(11.5, "semibold")
            color: root.statusColor
        }
    }
}
