import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import Zorvane.Theme
import Zorvane.State

// The file-transfer page: a drop zone and a file chooser that send files to the session's
// peer, and every transfer the engine knows, in both directions, with its progress and result.
ScrollView {
    id: root

    readonly property bool connected: Session.connectionState === "connected"
    property bool isDropTargeted: false
    // Why the last send could not start; cleared by the next one that starts.
    property string errorBanner: ""

    function startSend(url) {
        TransferActivity.sendFile(url)
    }
    // Dropped files go to the peer one by one, in order; without a session the drop is refused.
    function acceptDrop(urls) {
        if (!connected)
            return false
        for (let i = 0; i < urls.length; ++i)
            startSend(urls[i])
        return true
    }
    function pickAndSendFile() {
        fileDialog.open()
    }
    // The words of a finished row that failed or was cancelled, when the item says no more.
    function endWord(item) {
        if (item.errorMessage !== "")
            return item.errorMessage
        return item.status === "cancelled" ? "Cancelled" : "Failed"
    }

    Connections {
        target: TransferActivity
        function onSendFileFinished(error) {
            root.errorBanner = error
        }
    }

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        fileMode: FileDialog.OpenFile
        currentFolder: TransferActivity.homeFolder
        title: Ui.strings["files.choose_file"]
        onAccepted: {
            if (String(selectedFile) !== "")
                root.startSend(selectedFile)
        }
    }

    contentWidth: availableWidth
    contentHeight: page.implicitHeight + 48

    Column {
        id: page
        x: 24
        y: 24
        width: root.availableWidth - 48
        spacing: 18

        PageTitle {
            width: page.width
            title: Ui.strings["files.title"]
            // The folder the files really go to.
            subtitle: Ui.strings["files.subtitle"].replace("~/Downloads/ZR Remote", TransferActivity.receivedFilesFolder)
        }

        Text {
            objectName: "errorLine"
            width: page.width
            visible: root.errorBanner !== ""
            wrapMode: Text.Wrap
            text: root.errorBanner
            textFormat: Text.PlainText
            font: ZRFonts.font(12)
            color: ZRTheme.rose
        }

        Item {
            id: dropZone
            objectName: "dropZone"
            width: page.width
            height: dropColumn.height + 64

            Rectangle {
                anchors.fill: parent
                radius: 14
                color: root.isDropTargeted ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.18)
                                           : ZRTheme.withAlpha(ZRTheme.cardBg, 0.85)
            }
            Canvas {
                id: dashes
                anchors.fill: parent
                property color stroke: root.isDropTargeted ? ZRTheme.cyanAccent : ZRTheme.glassHighlight
                onStrokeChanged: requestPaint()
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = stroke
                    ctx.lineWidth = 1.5
                    ctx.lineCap = "butt"
                    ctx.lineJoin = "miter"
                    ctx.setLineDash([4, 4]) // in line widths: 6 on, 6 off
                    const inset = 0.75
                    const r = 14 - inset
                    const w = width - 2 * inset
                    const h = height - 2 * inset
                    ctx.beginPath()
                    ctx.moveTo(inset + r, inset)
                    ctx.arcTo(inset + w, inset, inset + w, inset + h, r)
                    ctx.arcTo(inset + w, inset + h, inset, inset + h, r)
                    ctx.arcTo(inset, inset + h, inset, inset, r)
                    ctx.arcTo(inset, inset, inset + w, inset, r)
                    ctx.closePath()
                    ctx.stroke()
                }
            }

            Column {
                id: dropColumn
                y: 32
                width: parent.width
                spacing: 12
                ZRSymbol {
                    objectName: "dropSymbol"
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: root.connected ? "arrow.up.doc.fill" : "link.badge.plus"
                    size: 32
                    gradient: ZRTheme.cyanPurpleGradient
                }
                Text {
                    objectName: "dropHint"
                    width: parent.width - 32
                    anchors.horizontalCenter: parent.horizontalCenter
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.connected ? Ui.strings["files.drop_hint"] : Ui.strings["files.no_session"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(13.5, "medium")
                    color: Qt.rgba(1, 1, 1, 0.9)
                }
                PrimaryGradientButton {
                    objectName: "chooseFileButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    enabled: root.connected
                    text: Ui.strings["files.choose_file"]
                    onClicked: root.pickAndSendFile()
                }
            }

            DropArea {
                objectName: "dropArea"
                anchors.fill: parent
                keys: ["text/uri-list"]
                onEntered: (drag) => {
                    root.isDropTargeted = drag.hasUrls
                }
                onExited: root.isDropTargeted = false
                onDropped: (drop) => {
                    root.isDropTargeted = false
                    if (!drop.hasUrls || !root.acceptDrop(drop.urls)) {
                        drop.accepted = false
                        return
                    }
                    drop.acceptProposedAction()
                }
            }
        }

        ZRGlassCard {
            objectName: "transfersCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 12
                Text {
                    text: Ui.strings["files.history"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(15, "semibold")
                    color: "white"
                }
                Text {
                    objectName: "transfersEmpty"
                    visible: Transfers.count === 0
                    topPadding: 14
                    bottomPadding: 14
                    text: Ui.strings["files.empty_history"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: ZRTheme.slate
                }
                Repeater {
                    objectName: "transferRows"
                    model: Transfers
                    delegate: Rectangle {
                        id: transferRow
                        required property var model
                        readonly property string status: model.status
                        readonly property bool running: status === "pending" || status === "transferring"
                        width: parent.width
                        height: rowColumn.height + 22
                        radius: 10
                        color: Qt.rgba(1, 1, 1, 0.04)

                        Column {
                            id: rowColumn
                            x: 11
                            y: 11
                            width: parent.width - 22
                            spacing: 8
                            Item {
                                width: parent.width
                                height: Math.max(nameLines.height, trailing.height)
                                ZRSymbol {
                                    id: arrow
                                    anchors.left: parent.left
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: transferRow.model.direction === "receive" ? "arrow.down.circle.fill"
                                                                                       : "arrow.up.circle.fill"
                                    color: transferRow.model.direction === "receive" ? ZRTheme.purpleAccent
                                                                                        : ZRTheme.cyanAccent
                                }
                                Column {
                                    id: nameLines
                                    anchors.left: arrow.right
                                    anchors.leftMargin: 8
                                    anchors.right: trailing.left
                                    anchors.rightMargin: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 2
                                    Text {
                                        objectName: "transferName"
                                        width: parent.width
                                        elide: Text.ElideMiddle
                                        text: transferRow.model.fileName
                                        textFormat: Text.PlainText
                                        font: ZRFonts.font(13, "semibold")
                                        color: "white"
                                    }
                                    Text {
                                        objectName: "transferDetail"
                                        width: parent.width
                                        elide: Text.ElideRight
                                        text: transferRow.model.sizeText + " \u00B7 "
                                            + (transferRow.model.direction === "receive"
                                               ? Ui.strings["files.direction_receive"] : Ui.strings["files.direction_send"])
                                        textFormat: Text.PlainText
                                        font: ZRFonts.font(11)
                                        color: ZRTheme.slate
                                    }
                                }
                                Row {
                                    id: trailing
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    SubtleDarkButton {
                                        objectName: "cancelTransferButton"
                                        visible: transferRow.running
                                        destructive: true
                                        text: Ui.strings["action.cancel"]
                                        onClicked: TransferActivity.cancelTransfer(transferRow.model.id)
                                    }
                                    Row {
                                        visible: transferRow.status === "completed"
                                        spacing: 8
                                        Row {
                                            anchors.verticalCenter: parent.verticalCenter
                                            spacing: 4
                                            ZRSymbol {
                                                anchors.verticalCenter: parent.verticalCenter
                                                name: "checkmark.shield.fill"
                                                size: 11
                                                color: ZRTheme.emerald
                                            }
                                            Text {
                                                objectName: "verifiedLabel"
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: Ui.strings["files.verified"]
                                                textFormat: Text.PlainText
                                                font: ZRFonts.font(11, "semibold")
                                                color: ZRTheme.emerald
                                            }
                                        }
                                        SubtleDarkButton {
                                            objectName: "finderButton"
                                            visible: transferRow.model.savedPath !== ""
                                            text: Ui.strings["files.show_in_folder"]
                                            onClicked: TransferActivity.revealReceivedFile(transferRow.model.savedPath)
                                        }
                                    }
                                    Text {
                                        objectName: "endText"
                                        visible: transferRow.status === "cancelled" || transferRow.status === "failed"
                                        width: Math.min(implicitWidth, rowColumn.width * 0.45)
                                        elide: Text.ElideRight
                                        text: root.endWord(transferRow.model)
                                        textFormat: Text.PlainText
                                        font: ZRFonts.font(11, "medium")
                                        color: ZRTheme.rose
                                    }
                                }
                            }
                            ProgressBar {
                                objectName: "transferProgress"
                                visible: transferRow.status === "transferring"
                                width: parent.width
                                from: 0
                                to: 1
                                value: transferRow.model.progress
                                background: Rectangle {
                                    implicitHeight: 4
                                    radius: 2
                                    color: Qt.rgba(1, 1, 1, 0.08)
                                }
                                contentItem: Item {
                                    implicitHeight: 4
                                    Rectangle {
                                        width: parent.width * transferRow.model.progress
                                        height: parent.height
                                        radius: 2
                                        color: ZRTheme.cyanAccent
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

}
