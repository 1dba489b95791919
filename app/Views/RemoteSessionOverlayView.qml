import QtQuick
import Zorvane.Theme

// Not built yet: covers the window while a controlled session is up, with the peer's name.
Rectangle {
    color: ZRTheme.canvasBg

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }
    Text {
        anchors.centerIn: parent
        text: app.activePeerName
        textFormat: Text.PlainText
        font: ZRFonts.font(15, "semibold")
        color: "white"
    }
}
