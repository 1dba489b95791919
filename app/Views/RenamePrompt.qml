import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Zorvane.Theme

// A small modal prompt for a new name, opened and closed by its owner; Escape cancels.
Popup {
    id: prompt

    property string title
    property string text
    property string cancelText
    property string saveText

    signal textEdited(string text)
    signal cancelled()
    signal saved()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    padding: 20
    closePolicy: Popup.CloseOnEscape
    onClosed: cancelled()

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle {
        radius: 12
        color: ZRTheme.sidebarBg
        border.width: 1
        border.color: ZRTheme.glassBorder
    }

    onOpened: {
        field.text = prompt.text
        field.forceActiveFocus()
        field.selectAll()
    }

    contentItem: ColumnLayout {
        spacing: 14
        Text {
            Layout.preferredWidth: 280
            text: prompt.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: ZRFonts.font(14, "bold")
            color: "white"
        }
        ZRTextField {
            id: field
            objectName: "renameField"
            Layout.fillWidth: true
            placeholderText: "Name"
            onTextEdited: prompt.textEdited(text)
            onAccepted: prompt.saved()
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            SubtleDarkButton {
                objectName: "renameCancel"
                text: prompt.cancelText
                onClicked: prompt.cancelled()
            }
            PrimaryGradientButton {
                objectName: "renameSave"
                text: prompt.saveText
                onClicked: prompt.saved()
            }
        }
    }
}
