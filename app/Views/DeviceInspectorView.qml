import QtQuick
import Zorvane.Theme

// Not built yet: the selected device's name, or the prompt to select one.
Item {
    Text {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        text: app.selectedDevice ? app.selectedDevice.name : (app.strings["inspector.select_prompt"] || "")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(13, "medium")
        color: ZRTheme.slate
    }
}
