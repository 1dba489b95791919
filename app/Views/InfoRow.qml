import QtQuick
import QtQuick.Layouts
import Zorvane.Theme

// A label and its value on one line; the value takes the rest of the line, on the right.
RowLayout {
    id: row

    property string label
    property string value
    property bool mono: false

    Layout.fillWidth: true
    spacing: 10

    Text {
        text: row.label
        textFormat: Text.PlainText
        font: ZRFonts.font(11.5)
        color: ZRTheme.slate
    }
    Text {
        objectName: "value"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: row.value
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        maximumLineCount: 1
        font: row.mono ? ZRFonts.font(11.5, "regular", "monospaced") : ZRFonts.font(11.5, "medium")
        color: Qt.rgba(1, 1, 1, 0.92)
    }
}
