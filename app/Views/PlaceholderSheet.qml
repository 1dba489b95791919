import QtQuick
import Zorvane.Theme
import Zorvane.State

// Stands in for a sheet that is not built yet: its title and a way out.
Column {
    id: root

    property string title
    property string detail
    signal closeRequested()

    padding: 24
    spacing: 14
    width: 420

    Text {
        width: root.width - 2 * root.padding
        text: root.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(17, "bold", "rounded")
        color: "white"
    }
    Text {
        width: root.width - 2 * root.padding
        visible: root.detail !== ""
        text: root.detail
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(12.5)
        color: ZRTheme.slate
    }
    SubtleDarkButton {
        text: Ui.strings["action.close"]
        onClicked: root.closeRequested()
    }
}
