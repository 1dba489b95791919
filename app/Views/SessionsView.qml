import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme
import Zorvane.State

// The sessions page: the session running now, the history the device store keeps and the
// newest entries of the security audit log. Everything shown follows the application state;
// the page keeps nothing of its own.
ScrollView {
    id: root

    readonly property bool connected: Session.connectionState === "connected"
    readonly property var severityColors: ({
        "info": ZRTheme.cyanAccent,
        "warning": ZRTheme.amber,
        "critical": ZRTheme.rose
    })


    contentWidth: availableWidth
    contentHeight: page.implicitHeight + 48

    Column {
        id: page
        x: 24
        y: 24
        width: root.availableWidth - 48
        spacing: 18

        Item {
            width: page.width
            height: Math.max(title.height, clearButton.height)
            PageTitle {
                id: title
                anchors.left: parent.left
                anchors.right: clearButton.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                title: Ui.strings["sessions.title"]
                subtitle: Ui.strings["sessions.subtitle"]
            }
            SubtleDarkButton {
                id: clearButton
                objectName: "clearHistoryButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: SessionHistory.count > 0
                text: Ui.strings["sessions.clear_history"]
                onClicked: Security.clearSessionHistory()
            }
        }

        ZRGlassCard {
            objectName: "activeCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 10
                Text {
                    text: Ui.strings["sessions.active"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(14, "semibold")
                    color: "white"
                }
                Item {
                    visible: root.connected
                    width: parent.width
                    height: Math.max(peerLines.height, actions.height)
                    Column {
                        id: peerLines
                        anchors.left: parent.left
                        anchors.right: actions.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            objectName: "activePeer"
                            width: parent.width
                            elide: Text.ElideRight
                            text: Session.activePeerName + " (" + Session.activePeerID + ")"
                            textFormat: Text.PlainText
                            font: ZRFonts.font(14, "semibold")
                            color: "white"
                        }
                        Text {
                            objectName: "activeTelemetry"
                            width: parent.width
                            elide: Text.ElideRight
                            text: "SAS: " + Session.telemetry.sasCode + " \u00B7 " + Session.telemetry.resolution
                                + " \u00B7 " + (isFinite(Session.telemetry.fps) ? Math.trunc(Session.telemetry.fps) : 0) + " FPS"
                            textFormat: Text.PlainText
                            font: ZRFonts.font(11.5, "regular", "monospaced")
                            color: ZRTheme.cyanAccent
                        }
                    }
                    Row {
                        id: actions
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        PrimaryGradientButton {
                            objectName: "openViewerButton"
                            visible: Session.activeRole === "controller"
                            compact: true
                            text: "Open Viewer"
                            onClicked: Session.showRemoteViewer = true
                        }
                        SubtleDarkButton {
                            objectName: "disconnectButton"
                            destructive: true
                            text: Ui.strings["dash.disconnect"]
                            onClicked: Session.disconnectSession()
                        }
                    }
                }
                Text {
                    objectName: "noneActive"
                    visible: !root.connected
                    text: Ui.strings["sessions.none_active"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: ZRTheme.slate
                }
            }
        }

        ZRGlassCard {
            objectName: "historyCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 10
                Text {
                    text: Ui.strings["sessions.history"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(14, "semibold")
                    color: "white"
                }
                Text {
                    objectName: "historyEmpty"
                    visible: SessionHistory.count === 0
                    topPadding: 8
                    bottomPadding: 8
                    text: Ui.strings["sessions.empty"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(12.5)
                    color: ZRTheme.slate
                }
                Repeater {
                    objectName: "historyRows"
                    model: SessionHistory
                    delegate: Rectangle {
                        id: historyRow
                        required property var model
                        width: parent.width
                        height: historyContent.height + 18
                        radius: 8
                        color: Qt.rgba(1, 1, 1, 0.04)
                        Item {
                            id: historyContent
                            x: 9
                            y: 9
                            width: parent.width - 18
                            height: Math.max(historyLines.height, directionIcon.height)
                            ZRSymbol {
                                id: directionIcon
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                name: historyRow.model.direction === "incoming" ? "arrow.down.left.square.fill"
                                                                                   : "arrow.up.right.square.fill"
                                color: historyRow.model.direction === "incoming" ? ZRTheme.purpleAccent
                                                                                    : ZRTheme.cyanAccent
                            }
                            Column {
                                id: historyLines
                                anchors.left: directionIcon.right
                                anchors.leftMargin: 8
                                anchors.right: statusText.left
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 2
                                Text {
                                    objectName: "historyTitle"
                                    width: parent.width
                                    elide: Text.ElideRight
                                    text: historyRow.model.remoteDeviceName + " \u00B7 "
                                        + historyRow.model.remoteDeviceID
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(13, "medium")
                                    color: "white"
                                }
                                Text {
                                    objectName: "historyDetail"
                                    width: parent.width
                                    elide: Text.ElideRight
                                    // "—" alone: how long it ran is not known.
                                    text: historyRow.model.startText + " \u00B7 " + historyRow.model.durationText
                                        + (historyRow.model.durationText === "\u2014" ? "" : "s") + " \u00B7 "
                                        + (historyRow.model.mode === "relayWAN" ? "Relay" : "LAN")
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(11)
                                    color: ZRTheme.slate
                                }
                            }
                            Text {
                                id: statusText
                                objectName: "historyStatus"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, parent.width * 0.4)
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignRight
                                text: historyRow.model.status
                                textFormat: Text.PlainText
                                font: ZRFonts.font(11, "semibold")
                                color: ZRTheme.slate
                            }
                        }
                    }
                }
            }
        }

        ZRGlassCard {
            objectName: "auditCard"
            width: page.width
            Column {
                width: parent.width
                spacing: 10
                Text {
                    text: Ui.strings["sessions.audit_log"]
                    textFormat: Text.PlainText
                    font: ZRFonts.font(14, "semibold")
                    color: "white"
                }
                Repeater {
                    objectName: "auditRows"
                    model: Security.recentAuditEvents
                    delegate: Row {
                        id: auditRow
                        required property var modelData
                        width: parent.width
                        spacing: 10
                        Item {
                            width: 7
                            height: 12
                            Rectangle {
                                objectName: "severityDot"
                                y: 5
                                width: 7
                                height: 7
                                radius: 3.5
                                color: root.severityColors[auditRow.modelData.severity] || ZRTheme.cyanAccent
                            }
                        }
                        Column {
                            width: parent.width - 17
                            spacing: 2
                            Text {
                                objectName: "auditHeadline"
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: auditRow.modelData.headline
                                textFormat: Text.PlainText
                                font: ZRFonts.font(12)
                                color: Qt.rgba(1, 1, 1, 0.9)
                            }
                            Row {
                                width: parent.width
                                spacing: 8
                                Text {
                                    objectName: "auditDetail"
                                    // The count follows the time and peer; a long line gives way to it.
                                    width: Math.min(implicitWidth,
                                        parent.width - (auditCount.visible ? auditCount.width + parent.spacing : 0))
                                    elide: Text.ElideRight
                                    text: auditRow.modelData.detail
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(10.5, "regular", "monospaced")
                                    color: ZRTheme.slate
                                }
                                // A folded flood of refusals: how many it stands for.
                                Text {
                                    id: auditCount
                                    objectName: "auditCount"
                                    visible: auditRow.modelData.count > 1
                                    text: Ui.strings["sessions.audit_count"].arg(auditRow.modelData.count)
                                    textFormat: Text.PlainText
                                    font: ZRFonts.font(10.5, "semibold")
                                    color: ZRTheme.amber
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
