import QtQuick
import Zorvane.Theme

// Not built yet: covers the window while a connection is being made, retried or has failed,
// and takes every click and wheel turn meant for what lies beneath.
Rectangle {
    color: Qt.rgba(0, 0, 0, 0.55)

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }
    Column {
        anchors.centerIn: parent
        spacing: 8
        ZRStatusPill {
            anchors.horizontalCenter: parent.horizontalCenter
            status: app.connectionState
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: app.connectionState === "error" ? app.lastErrorMessage : app.connectionStatusDetail
            textFormat: Text.PlainText
            font: ZRFonts.font(12.5, "medium")
            color: Qt.rgba(1, 1, 1, 0.8)
        }
    }
}
