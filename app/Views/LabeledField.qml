import QtQuick
import QtQuick.Layouts
import Zorvane.Theme

// A text field with its label above it.
ColumnLayout {
    id: row

    property string label
    property alias text: field.text
    property alias placeholder: field.placeholderText
    property alias field: field

    spacing: 4

    Text {
        Layout.fillWidth: true
        text: row.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(11.5, "semibold")
        color: ZRTheme.slate
    }
    ZRTextField {
        id: field
        Layout.fillWidth: true
    }
}
