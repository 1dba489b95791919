import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// A check box with a white label, as the settings and pages use it. It shows `checked` as given
// and reports a click as `toggled(value)`; the owner decides what is stored, so a refused change
// springs back to what the owner shows.
CheckBox {
    id: control

    property bool shown: false
    signal toggled(bool value)

    checked: shown
    font: ZRFonts.font(13)
    spacing: 9
    padding: 0

    onClicked: {
        const wanted = checked
        checked = Qt.binding(function () { return control.shown })
        toggled(wanted)
    }

    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: 4
        color: control.checked ? ZRTheme.emerald : Qt.rgba(1, 1, 1, 0.06)
        border.width: 1
        border.color: control.checked ? ZRTheme.emerald : ZRTheme.glassHighlight
        ZRSymbol {
            anchors.centerIn: parent
            visible: control.checked
            name: "checkmark"
            size: 11
            weight: "bold"
            color: ZRTheme.canvasBg
        }
        ZRFocusRing {
            visible: control.visualFocus
            radius_: 4
        }
    }

    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: control.font
        color: "white"
        verticalAlignment: Text.AlignVCenter
    }
}
