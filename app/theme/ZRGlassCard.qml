import QtQuick
import QtQuick.Controls.Basic

// The glass card that frames a panel: the content padded by `padding`, on a rounded card-coloured
// plate with a hairline, or a ruby outline when `highlighted`. Its size is the padded content's;
// the outline is centred on the plate's edge, so half of it lies outside.
Pane {
    id: card

    property bool highlighted: false
    readonly property real outlineWidth: highlighted ? 1.3 : 1.0

    padding: 16

    background: Item {
        Rectangle {
            objectName: "plate"
            anchors.fill: parent
            radius: 18
            color: ZRTheme.withAlpha(ZRTheme.cardBg, 0.92)
        }
        Rectangle {
            objectName: "outline"
            anchors.fill: parent
            anchors.margins: -card.outlineWidth / 2
            radius: 18 + card.outlineWidth / 2
            color: "transparent"
            border.width: card.outlineWidth
            border.color: card.highlighted ? ZRTheme.withAlpha(ZRTheme.ruby, 0.65) : ZRTheme.glassBorder
        }
    }
}
