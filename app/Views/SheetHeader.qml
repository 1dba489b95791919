import QtQuick
import QtQuick.Layouts
import Zorvane.Theme

// A sheet's title row with its close button.
RowLayout {
    id: header

    property string title
    property real fontSize: 18
    signal closeClicked()

    Text {
        objectName: "sheetTitle"
        Layout.fillWidth: true
        text: header.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: ZRFonts.font(header.fontSize, "bold", "rounded")
        color: "white"
    }
    ZRPlainButton {
        objectName: "closeButton"
        Layout.alignment: Qt.AlignTop
        implicitWidth: 22
        implicitHeight: 22
        onClicked: header.closeClicked()
        contentItem: Item {
            ZRSymbol {
                anchors.centerIn: parent
                name: "xmark.circle.fill"
                size: 16
                color: ZRTheme.slate
            }
        }
    }
}
