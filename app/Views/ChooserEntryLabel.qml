import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import Zorvane.State

// One entry of Qt's file chooser, in place of Qt's own (AppState installs it): the icon and the
// name, then the size and the date. The size is counted as the rest of the program counts it,
// 1,000 bytes to the kilobyte ("1.5 MB"), and the date is written in the interface's locale.
Item {
    id: root

    // Qt's entry (a FileDialogDelegate) this label belongs to.
    required property var delegate
    required property int fileDetailRowWidth
    property color fileDetailRowTextColor

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        y: (parent.height - height) / 2

        Row {
            spacing: root.delegate.spacing

            IconImage {
                id: icon
                source: root.delegate.icon.source
                sourceSize: Qt.size(root.delegate.icon.width, root.delegate.icon.height)
                width: root.delegate.icon.width
                height: root.delegate.icon.height
                color: root.delegate.icon.color
                y: (parent.height - height) / 2
            }
            Label {
                objectName: "chooserName"
                text: root.delegate.fileName
                textFormat: Text.PlainText
                color: root.delegate.icon.color
                y: (parent.height - height) / 2
            }
        }

        Item {
            x: icon.width + root.delegate.spacing
            width: root.fileDetailRowWidth - x - root.delegate.leftPadding
            implicitHeight: childrenRect.height

            Label {
                objectName: "chooserSize"
                text: Qt.locale(Ui.localeName).formattedDataSize(root.delegate.fileSize, 1, Locale.DataSizeSIFormat)
                font.pixelSize: root.delegate.font.pixelSize * 0.75
                color: root.fileDetailRowTextColor
            }
            Label {
                objectName: "chooserDate"
                text: root.delegate.fileModified.toLocaleString(Qt.locale(Ui.localeName), Locale.ShortFormat)
                font.pixelSize: root.delegate.font.pixelSize * 0.75
                color: root.fileDetailRowTextColor
                x: parent.width - width
            }
        }
    }
}
