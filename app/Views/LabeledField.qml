import QtQuick
import QtQuick.Layouts
import Zorvane.Theme

// A text field with its label above it. A positioner, not a layout, so a label that wraps
// always gets its true height.
Column {
    id: row

    property string label
    property alias text: field.text
    property alias placeholder: field.placeholderText
    property alias field: field

    spacing: 4

    Text {
        width: row.width
        text: row.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(11.5, "semibold")
        color: ZRTheme.slate
    }
    ZRTextField {
        id: field
        width: row.width
    }
}
