import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme
import Zorvane.State

// The sharing page: this machine's device ID to read out or copy, and the saved devices it
// trusts, each of which can lose that trust here.
ScrollView {
    id: root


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
            title: Ui.strings["sharing.title"]
            subtitle: Ui.strings["sharing.subtitle"]
        }

        ZRGlassCard {
            objectName: "shareCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 12
                Row {
                    spacing: 7
                    ZRSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "person.badge.shield.checkmark.fill"
                        size: 14
                        weight: "semibold"
                        color: ZRTheme.cyanAccent
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: Ui.strings["sharing.share_id_card"]
                        textFormat: Text.PlainText
                        font: ZRFonts.font(14, "semibold")
                        color: ZRTheme.cyanAccent
                    }
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: Ui.strings["sharing.share_desc"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: ZRTheme.slate
                }
                Row {
                    spacing: 12
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: idText.implicitWidth + 28
                        height: idText.implicitHeight + 16
                        radius: 9
                        color: Qt.rgba(1, 1, 1, 0.06)
                        Text {
                            id: idText
                            objectName: "shareDeviceID"
                            anchors.centerIn: parent
                            text: ThisDevice.deviceID
                            textFormat: Text.PlainText
                            font: ZRFonts.font(20, "bold", "monospaced")
                            color: "white"
                        }
                    }
                    PrimaryGradientButton {
                        objectName: "copyIDButton"
                        anchors.verticalCenter: parent.verticalCenter
                        compact: true
                        text: ThisDevice.copiedDeviceIDToast ? Ui.strings["dash.copied"] : Ui.strings["dash.copy_id"]
                        symbol: ThisDevice.copiedDeviceIDToast ? "checkmark" : "doc.on.doc"
                        onClicked: ThisDevice.copyLocalDeviceID()
                    }
                }
            }
        }

        ZRGlassCard {
            objectName: "trustedCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 12
                Text {
                    text: Ui.strings["sharing.trusted_peers"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(15, "semibold")
                    color: "white"
                }
                Text {
                    objectName: "noTrusted"
                    visible: Devices.trusted.count === 0
                    topPadding: 12
                    bottomPadding: 12
                    text: Ui.strings["sharing.no_trusted"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: ZRTheme.slate
                }
                Repeater {
                    objectName: "trustedRows"
                    model: Devices.trusted
                    delegate: Rectangle {
                        id: trustedRow
                        required property var record
                        width: parent.width
                        height: Math.max(trustedLines.height, revoke.height) + 20
                        radius: 9
                        color: Qt.rgba(1, 1, 1, 0.04)
                        ZRSymbol {
                            id: seal
                            anchors.left: parent.left
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            name: "checkmark.seal.fill"
                            color: ZRTheme.emerald
                        }
                        Column {
                            id: trustedLines
                            anchors.left: seal.right
                            anchors.leftMargin: 8
                            anchors.right: revoke.left
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                objectName: "trustedName"
                                width: parent.width
                                elide: Text.ElideRight
                                text: trustedRow.record.name
                                textFormat: Text.PlainText
                                font: ZRFonts.font(13.5, "semibold")
                                color: "white"
                            }
                            Text {
                                width: parent.width
                                elide: Text.ElideRight
                                text: trustedRow.record.id
                                textFormat: Text.PlainText
                                font: ZRFonts.font(11.5, "regular", "monospaced")
                                color: ZRTheme.slate
                            }
                        }
                        SubtleDarkButton {
                            id: revoke
                            objectName: "revokeButton"
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            destructive: true
                            text: Ui.strings["action.revoke_trust"]
                            onClicked: Devices.revokeTrust(trustedRow.record.id)
                        }
                    }
                }
            }
        }
    }
}
