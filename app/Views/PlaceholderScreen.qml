import QtQuick
import Zorvane.Theme
import Zorvane.State

// Stands in for a screen that is not built yet: its title, on the canvas.
Item {
    id: root

    property string titleKey

    Text {
        objectName: "placeholderTitle"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 28
        text: Ui.strings[root.titleKey]
        textFormat: Text.PlainText
        font: ZRFonts.font(24, "bold", "rounded")
        color: "white"
    }
}
