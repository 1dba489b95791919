import QtQuick

// A button's label: an optional symbol, then the text, in the button's font and colour. The text
// is shown as plain text, whatever it holds, and cut with an ellipsis only when the label has
// less room than it needs. In a label wider than its content, `alignment` places the pair:
// at the leading edge, or in the middle (as buttons have it).
Item {
    id: root

    property string text
    property string symbol
    property font font
    property color color: "white"
    property real symbolSize: font.pointSize > 0 ? font.pointSize * ZRFonts.logicalDpi / 72 : 13
    property real spacing: 6
    property int alignment: Qt.AlignLeft

    // From what is shown, not from `visible`, which also follows the parents.
    readonly property bool hasSymbol: symbol !== ""
    readonly property bool hasText: text !== ""
    readonly property real symbolRoom: hasSymbol ? icon.implicitWidth + (hasText ? spacing : 0) : 0
    readonly property real contentWidth: symbolRoom + (hasText ? label.implicitWidth : 0)

    implicitWidth: contentWidth
    implicitHeight: Math.max(hasSymbol ? icon.implicitHeight : 0, hasText ? label.implicitHeight : 0)

    ZRSymbol {
        id: icon
        x: root.alignment === Qt.AlignHCenter ? Math.max(0, (root.width - root.contentWidth) / 2) : 0
        anchors.verticalCenter: parent.verticalCenter
        visible: root.hasSymbol
        name: root.symbol
        size: root.symbolSize
        color: root.color
    }

    Text {
        id: label
        x: icon.x + root.symbolRoom
        width: Math.max(0, Math.min(implicitWidth, root.width - root.symbolRoom))
        anchors.verticalCenter: parent.verticalCenter
        visible: root.hasText
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.color
        elide: Text.ElideRight
    }
}
