import QtQuick
import Zorvane.Theme

// A section page's heading: the title, and the subtitle below when there is one.
Column {
    id: root

    property string title
    property string subtitle
    spacing: 4

    Text {
        objectName: "pageTitle"
        width: root.width
        text: root.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(22, "bold", "rounded")
        color: "white"
    }
    Text {
        objectName: "pageSubtitle"
        width: root.width
        visible: root.subtitle !== ""
        text: root.subtitle
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(13)
        color: ZRTheme.slate
    }
}
