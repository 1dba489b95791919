import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme
import Zorvane.State

// The permission set-up sheet: whether this machine can share its screen and take remote
// input, and what it needs when it cannot. On X11 there is no settings pane that grants either:
// both follow from the desktop session (an X11 session whose server has the XTEST extension),
// so the sheet explains that instead of sending the user elsewhere.
Column {
    id: root

    // Whether a missing permission's guidance is unfolded.
    property string guidanceShown: ""


    readonly property var rows: [
        {
            raw: "screen",
            title: Ui.strings["perm.screen_recording"],
            description: Ui.strings["perm.screen_desc"],
            granted: Security.screenRecordingGranted,
            guidance: Ui.strings["perm.screen_guidance"]
        },
        {
            raw: "accessibility",
            title: Ui.strings["perm.accessibility"],
            description: Ui.strings["perm.accessibility_desc"],
            granted: Security.accessibilityGranted,
            guidance: Ui.strings["perm.input_guidance"]
        }
    ]

    padding: 24
    spacing: 18
    width: 520

    Component.onCompleted: Security.refreshPermissions()

    Row {
        width: root.width - 2 * root.padding
        spacing: 10
        ZRLogoMark {
            anchors.verticalCenter: parent.verticalCenter
            size: 34
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 44
            spacing: 2
            Text {
                objectName: "sheetTitle"
                width: parent.width
                wrapMode: Text.Wrap
                text: Ui.strings["perm.banner_title"]
                textFormat: Text.PlainText
                font: ZRFonts.font(17, "bold", "rounded")
                color: "white"
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: Ui.strings["perm.note"]
                textFormat: Text.PlainText
                font: ZRFonts.font(11.5)
                color: ZRTheme.slate
            }
        }
    }

    Repeater {
        model: root.rows
        delegate: ZRGlassCard {
            id: row
            required property var modelData
            readonly property bool granted: modelData.granted
            objectName: "permission_" + modelData.raw
            width: root.width - 2 * root.padding
            padding: 14

            Column {
                width: parent.width
                spacing: 10
                Item {
                    width: parent.width
                    height: Math.max(rowLines.height, stateIcon.height, openButton.height)
                    ZRSymbol {
                        id: stateIcon
                        objectName: "stateIcon"
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        name: row.granted ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
                        size: 22
                        color: row.granted ? ZRTheme.emerald : ZRTheme.amber
                    }
                    Column {
                        id: rowLines
                        anchors.left: stateIcon.right
                        anchors.leftMargin: 14
                        anchors.right: openButton.visible ? openButton.left : parent.right
                        anchors.rightMargin: openButton.visible ? 14 : 0
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 3
                        Row {
                            spacing: 8
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.title
                                textFormat: Text.PlainText
                                font: ZRFonts.font(13.5, "semibold")
                                color: "white"
                            }
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: badge.implicitWidth + 14
                                height: badge.implicitHeight + 4
                                radius: height / 2
                                color: ZRTheme.withAlpha(row.granted ? ZRTheme.emerald : ZRTheme.amber, 0.16)
                                Text {
                                    id: badge
                                    objectName: "stateBadge"
                                    anchors.centerIn: parent
                                    text: row.granted ? Ui.strings["perm.granted"] : Ui.strings["perm.missing"]
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(10.5, "bold")
                                    color: row.granted ? ZRTheme.emerald : ZRTheme.amber
                                }
                            }
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: row.modelData.description
                            textFormat: Text.PlainText
                            font: ZRFonts.font(12)
                            color: ZRTheme.slate
                        }
                    }
                    SubtleDarkButton {
                        id: openButton
                        objectName: "guidanceButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !row.granted
                        text: Ui.strings["perm.what_needed"]
                        onClicked: root.guidanceShown = root.guidanceShown === row.modelData.raw ? ""
                                                                                                 : row.modelData.raw
                    }
                }
                Text {
                    objectName: "guidance"
                    width: parent.width
                    leftPadding: 36
                    visible: !row.granted && root.guidanceShown === row.modelData.raw
                    wrapMode: Text.Wrap
                    text: row.modelData.guidance
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12)
                    color: Qt.rgba(1, 1, 1, 0.85)
                }
            }
        }
    }

    Item {
        width: root.width - 2 * root.padding
        height: Math.max(recheck.height, close.height)
        SubtleDarkButton {
            id: recheck
            objectName: "recheckButton"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: Ui.strings["perm.recheck"]
            onClicked: Security.recheckPermissions()
        }
        PrimaryGradientButton {
            id: close
            objectName: "closeButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: Ui.strings["action.close"]
            onClicked: Ui.showPermissionsSheet = false
        }
    }
}
