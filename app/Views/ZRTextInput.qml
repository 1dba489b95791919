import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// A plain single-line field: white text on a faint rounded plate, with an optional label above.
Column {
    id: root

    property string label
    property alias text: field.text
    property alias placeholder: field.placeholderText
    property alias field: field
    property real padding_: 8
    property real labelSize: 11.5
    signal edited(string text)

    spacing: 4

    Text {
        visible: root.label !== ""
        text: root.label
        textFormat: Text.PlainText
        font: ZRFonts.font(root.labelSize, "semibold")
        color: ZRTheme.slate
    }
    TextField {
        id: field
        width: root.width
        padding: root.padding_
        font: ZRFonts.font(13)
        color: "white"
        placeholderTextColor: Qt.rgba(1, 1, 1, 0.3)
        selectionColor: ZRTheme.withAlpha(ZRTheme.emerald, 0.45)
        selectedTextColor: "white"
        onTextEdited: root.edited(text)
        background: Rectangle {
            radius: 8
            color: Qt.rgba(1, 1, 1, 0.06)
            border.width: field.activeFocus ? 1 : 0
            border.color: ZRTheme.glassBorder
        }
    }
}
