import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// One remote machine in a device grid: who it is, how it is doing, and what can be done with
// it. It keeps nothing of its own; every action works on the ID of `device` as the card was given it.
ZRGlassCard {
    id: card

    property var device: ({})

    readonly property bool isSelected: Devices.selectedDeviceID !== "" && Devices.selectedDeviceID === device.id
    readonly property bool isCurrentlyConnectedToThisDevice: Session.connectionState === "connected"
        && Session.activeRole === "controller"
        && String(Session.activePeerID).toUpperCase() === String(device.id).toUpperCase()
    readonly property string effectiveStatus: isCurrentlyConnectedToThisDevice ? "connected"
        : device.status === "connected" ? "online" : device.status
    readonly property bool hasSavedPassword: {
        void Devices.savedPasswordsRevision
        return Devices.hasSavedPassword(device.id)
    }


    // Whether Open Viewer, Stop, the edit button and the menu fit side by side at their natural
    // widths. On the narrowest columns they do not: the edit button, whose action the menu also
    // offers, then gives way and Open Viewer's padding narrows, so that both titles show whole.
    readonly property bool sessionActionsFit: openViewerButton.contentItem.implicitWidth + 28
        + stopButton.implicitWidth + editButton.implicitWidth + moreButton.implicitWidth + 3 * 8
        <= availableWidth

    padding: 14
    highlighted: isSelected

    TapHandler {
        onTapped: Devices.selectedDeviceID = card.device.id
    }

    contentItem: ColumnLayout {
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Item {
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                Layout.alignment: Qt.AlignTop
                ZRGradientRect {
                    anchors.fill: parent
                    radius: 10
                    gradient: ZRTheme.brandGradient
                    opacity: 0.22
                }
                ZRSymbol {
                    anchors.centerIn: parent
                    name: "desktopcomputer"
                    size: 17
                    weight: "semibold"
                    gradient: ZRTheme.cyanPurpleGradient
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                RowLayout {
                    id: nameRow
                    Layout.fillWidth: true
                    spacing: 5
                    Text {
                        objectName: "cardName"
                        // As wide as the name, the badges right after it.
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(implicitWidth)
                        text: card.device.name || ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: ZRFonts.font(13.5, "semibold")
                        color: "white"
                    }
                    ZRSymbol {
                        id: keyBadge
                        objectName: "keyBadge"
                        visible: card.hasSavedPassword
                        name: "key.fill"
                        size: 10
                        color: ZRTheme.emerald
                    }
                    ZRSymbol {
                        id: favoriteBadge
                        objectName: "favoriteBadge"
                        visible: !!card.device.isFavorite
                        name: "star.fill"
                        size: 10
                        color: ZRTheme.amber
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: card.device.id || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: ZRFonts.font(11, "regular", "monospaced")
                    color: ZRTheme.slate
                }
            }
        }

        // The pill whole, the system's name in what is left (cut short, never pushing the row
        // past the card).
        RowLayout {
            Layout.fillWidth: true
            ZRStatusPill {
                objectName: "statusPill"
                Layout.minimumWidth: implicitWidth
                status: card.effectiveStatus
                label: Ui.strings["status." + card.effectiveStatus]
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "cardSystem"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.maximumWidth: Math.min(Math.ceil(implicitWidth), card.availableWidth * 0.55)
                horizontalAlignment: Text.AlignRight
                text: card.device.osVersion || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: ZRFonts.font(11)
                color: ZRTheme.slate
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            PrimaryGradientButton {
                objectName: "connectButton"
                visible: !card.isCurrentlyConnectedToThisDevice
                Layout.fillWidth: true
                compact: true
                text: Ui.strings["dash.connect"]
                onClicked: Devices.requestConnectTo(card.device.id)
            }
            PrimaryGradientButton {
                id: openViewerButton
                objectName: "openViewerButton"
                visible: card.isCurrentlyConnectedToThisDevice
                Layout.fillWidth: true
                compact: true
                leftPadding: card.sessionActionsFit ? 14 : 10
                rightPadding: card.sessionActionsFit ? 14 : 10
                text: Ui.strings["device.open_viewer"]
                onClicked: Session.showRemoteViewer = true
            }
            SubtleDarkButton {
                id: stopButton
                objectName: "stopButton"
                visible: card.isCurrentlyConnectedToThisDevice
                destructive: true
                text: Ui.strings["device.stop"]
                onClicked: Session.stopControlling()
            }
            ZRPlainButton {
                id: editButton
                objectName: "editButton"
                visible: !card.isCurrentlyConnectedToThisDevice || card.sessionActionsFit
                implicitWidth: 28
                implicitHeight: 28
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: Ui.strings["device.edit_password_ip"]
                onClicked: Devices.editDevice(card.device.id)
                background: Rectangle {
                    radius: 7
                    color: ZRTheme.withAlpha(ZRTheme.cyanAccent, 0.14)
                    border.width: 1
                    border.color: ZRTheme.withAlpha(ZRTheme.cyanAccent, 0.32)
                }
                contentItem: Item {
                    ZRSymbol {
                        anchors.centerIn: parent
                        name: "slider.horizontal.3"
                        size: 12
                        weight: "semibold"
                        color: ZRTheme.cyanAccent
                    }
                }
            }
            ZRPlainButton {
                id: moreButton
                objectName: "moreButton"
                implicitWidth: 30
                implicitHeight: 28
                onClicked: menu.opened ? menu.close() : menu.popup(this, 0, height + 4)
                background: Rectangle {
                    radius: 7
                    color: Qt.rgba(1, 1, 1, 0.06)
                }
                contentItem: Item {
                    ZRSymbol {
                        anchors.centerIn: parent
                        name: "ellipsis"
                        color: Qt.rgba(1, 1, 1, 0.8)
                    }
                }
            }
        }
    }

    DeviceMenu {
        id: menu
        objectName: "moreMenu"

        DeviceMenuItem {
            objectName: "menuConnectWithPassword"
            text: Ui.strings["device.connect_with_password"]
            onTriggered: Devices.promptForPassword(card.device.id)
        }
        DeviceMenuItem {
            objectName: "menuEdit"
            text: Ui.strings["device.edit_host_password_ip"]
            onTriggered: Devices.editDevice(card.device.id)
        }
        DeviceMenuItem {
            objectName: "menuFavorite"
            text: card.device.isFavorite ? Ui.strings["action.unfavorite"] : Ui.strings["action.favorite"]
            onTriggered: Devices.toggleFavorite(card.device.id)
        }
        DeviceMenuItem {
            objectName: "menuRevoke"
            present: !!card.device.isTrusted
            text: Ui.strings["action.revoke_trust"]
            onTriggered: Devices.revokeTrust(card.device.id, card.device.name, true)
        }
        MenuSeparator {
            contentItem: Rectangle {
                implicitHeight: 1
                color: ZRTheme.glassBorder
            }
        }
        DeviceMenuItem {
            objectName: "menuRemove"
            destructive: true
            text: Ui.strings["action.remove"]
            onTriggered: Devices.removeDevice(card.device.id, card.device.name, true)
        }
    }
}
