import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme
import Zorvane.State

// The device search: a magnifying glass and a field bound to the application's search text,
// which the dashboard and the devices page share.
Rectangle {
    id: box

    property real fieldWidth: 210
    property alias field: field

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    radius: 8
    color: Qt.rgba(1, 1, 1, 0.06)
    border.width: 1
    border.color: ZRTheme.glassBorder

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        ZRSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "magnifyingglass"
            size: 12
            color: ZRTheme.slate
        }
        TextField {
            id: field
            objectName: "searchField"
            anchors.verticalCenter: parent.verticalCenter
            width: box.fieldWidth
            padding: 0
            background: null
            text: Devices.searchText
            onTextEdited: Devices.searchText = text
            placeholderText: Ui.strings["dash.search_devices"]
            placeholderTextColor: Qt.rgba(1, 1, 1, 0.3)
            font: ZRFonts.font(12.5)
            color: "white"
            selectByMouse: true
        }
    }
}
