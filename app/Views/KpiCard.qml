import QtQuick
import QtQuick.Layouts
import Zorvane.Theme

// One count of the dashboard: a tinted symbol badge, the number and what it counts.
ZRGlassCard {
    id: tile

    property string title
    property string value
    property string icon
    property color tint: ZRTheme.emerald

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    padding: 14

    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 10
            color: ZRTheme.withAlpha(tile.tint, 0.16)
            ZRSymbol {
                anchors.centerIn: parent
                name: tile.icon
                size: 17
                weight: "semibold"
                color: tile.tint
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "kpiValue"
                text: tile.value
                textFormat: Text.PlainText
                font: ZRFonts.font(20, "bold", "rounded")
                color: "white"
            }
            Text {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                // A narrow tile takes a second line rather than cutting the title.
                wrapMode: Text.Wrap
                font: ZRFonts.font(11.5)
                color: ZRTheme.slate
            }
        }
    }
}
