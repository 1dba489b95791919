import QtQuick
import Zorvane.Theme

// Not built yet: who asks, the code to compare, and the two answers. `request` is the pending
// request; answering it is the only way the sheet goes.
Column {
    id: root

    property var request: null

    padding: 24
    spacing: 14
    width: 420

    Text {
        text: app.strings["incoming.title"] || ""
        textFormat: Text.PlainText
        font: ZRFonts.font(17, "bold", "rounded")
        color: "white"
    }
    Text {
        width: root.width - 2 * root.padding
        text: root.request ? root.request.peerName + " · " + root.request.sasCode : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: ZRFonts.font(13, "medium")
        color: Qt.rgba(1, 1, 1, 0.85)
    }
    Row {
        spacing: 10
        SubtleDarkButton {
            objectName: "denyButton"
            destructive: true
            text: app.strings["incoming.deny_btn"] || ""
            onClicked: app.respondToIncomingRequest(false, false)
        }
        PrimaryGradientButton {
            objectName: "approveButton"
            text: app.strings["incoming.approve_btn"] || ""
            onClicked: app.respondToIncomingRequest(true, false)
        }
    }
}
