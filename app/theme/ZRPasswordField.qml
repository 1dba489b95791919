import QtQuick
import QtQuick.Controls.Basic

// A password entry with a show/hide eye. Masked until the eye is clicked; revealing and hiding
// keep the typed text. Return runs the `submit` handler when the caller gave one (onSubmit).
Item {
    id: root

    property alias text: entry.text
    property string placeholder
    property color borderColor: ZRTheme.glassBorder
    property real fontSize: 13
    property real verticalPadding: 8
    // The field's own state: starts hidden each time a field is created.
    property bool revealed: false

    property alias entry: entry
    property alias eyeButton: eye

    signal submit()

    implicitWidth: 220
    implicitHeight: row.implicitHeight + 2 * verticalPadding

    Rectangle {
        objectName: "plate"
        anchors.fill: parent
        radius: 8
        color: Qt.rgba(1, 1, 1, 0.06)
    }

    Row {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: root.verticalPadding
        anchors.bottomMargin: root.verticalPadding
        spacing: 8

        TextField {
            id: entry
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - eye.width - row.spacing
            padding: 0
            background: null
            echoMode: root.revealed ? TextInput.Normal : TextInput.Password
            placeholderText: root.placeholder
            placeholderTextColor: Qt.rgba(1, 1, 1, 0.3)
            font: ZRFonts.font(root.fontSize, "regular")
            color: "white"
            selectionColor: ZRTheme.withAlpha(ZRTheme.emerald, 0.45)
            selectedTextColor: "white"
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onAccepted: root.submit()
        }

        AbstractButton {
            id: eye
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            height: 22
            // Reachable with Tab, but a click leaves the focus in the entry.
            focusPolicy: Qt.TabFocus
            onClicked: root.revealed = !root.revealed
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()

            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: root.revealed ? "Ẩn mật khẩu / Hide password" : "Hiện mật khẩu / Show password"

            contentItem: Item {
                ZRSymbol {
                    anchors.centerIn: parent
                    name: root.revealed ? "eye.slash.fill" : "eye.fill"
                    size: 12.5
                    color: root.revealed ? ZRTheme.cyanAccent : ZRTheme.slate
                }
            }
            background: Item {
                ZRFocusRing {
                    visible: eye.visualFocus
                    radius_: 5
                }
            }
        }
    }

    // The outline, centred on the plate's edge, over the whole field.
    Rectangle {
        objectName: "outline"
        anchors.fill: parent
        anchors.margins: -0.5
        radius: 8.5
        color: "transparent"
        border.width: 1
        border.color: root.borderColor
    }
}
