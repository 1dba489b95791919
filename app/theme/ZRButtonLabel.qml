import QtQuick

// A button's label: an optional symbol, then the text, in the button's font and colour. The text
// is shown as plain text, whatever it holds.
Row {
    id: root

    property string text
    property string symbol
    property font font
    property color color: "white"
    property real symbolSize: font.pointSize > 0 ? font.pointSize * ZRFonts.logicalDpi / 72 : 13

    spacing: 6

    ZRSymbol {
        anchors.verticalCenter: parent.verticalCenter
        visible: root.symbol !== ""
        name: root.symbol
        size: root.symbolSize
        color: root.color
    }

    Text {
        anchors.verticalCenter: parent.verticalCenter
        visible: root.text !== ""
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.color
        elide: Text.ElideRight
    }
}
