import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The right-hand column: the selected device's preview, its details and, for a remote one,
// quick actions; a short prompt when nothing is selected.
Item {
    id: view

    property bool renaming: false
    property string newNameText: ""

    readonly property var device: Devices.selectedDevice
    readonly property bool hasDevice: device !== undefined && device !== null
    readonly property string effectiveStatus: {
        if (!hasDevice)
            return "offline"
        if (Session.connectionState === "connected" && Session.activeRole === "controller"
                && String(Session.activePeerID).toUpperCase() === String(device.id).toUpperCase())
            return "connected"
        return device.status === "connected" ? "online" : device.status
    }
    readonly property bool hasSavedPassword: {
        void Devices.savedPasswordsRevision
        return hasDevice && Devices.hasSavedPassword(device.id)
    }


    onRenamingChanged: renaming ? renamePrompt.open() : renamePrompt.close()

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        Text {
            objectName: "inspectorTitle"
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: Ui.strings["inspector.title"]
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: ZRFonts.font(13.5, "semibold")
            color: "white"
        }

        ColumnLayout {
            objectName: "inspectorEmpty"
            visible: !view.hasDevice
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10
            Item { Layout.fillHeight: true }
            ZRSymbol {
                Layout.alignment: Qt.AlignHCenter
                name: "sidebar.right"
                size: 28
                color: ZRTheme.withAlpha(ZRTheme.slate, 0.6)
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                text: Ui.strings["inspector.select_prompt"]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: ZRFonts.font(12)
                color: ZRTheme.slate
            }
            Item { Layout.fillHeight: true }
        }

        Flickable {
            id: flick
            objectName: "inspectorDevice"
            visible: view.hasDevice
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: details.implicitHeight + 20
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: details
                x: 16
                width: flick.width - 32
                spacing: 14

                // Preview.
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 112
                    Rectangle {
                        anchors.fill: parent
                        radius: 12
                        border.width: 1
                        border.color: ZRTheme.glassHighlight
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: ZRTheme.withAlpha(ZRTheme.electricBlue, 0.28) }
                            GradientStop { position: 1; color: ZRTheme.withAlpha(ZRTheme.vividPurple, 0.22) }
                        }
                    }
                    ColumnLayout {
                        anchors.centerIn: parent
                        width: parent.width - 24
                        spacing: 6
                        ZRSymbol {
                            Layout.alignment: Qt.AlignHCenter
                            name: "display"
                            size: 32
                            weight: "light"
                            color: "white"
                        }
                        Text {
                            objectName: "inspectorName"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: view.hasDevice ? view.device.name : ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: ZRFonts.font(14, "semibold")
                            color: "white"
                        }
                        ZRStatusPill {
                            objectName: "inspectorStatus"
                            Layout.alignment: Qt.AlignHCenter
                            status: view.effectiveStatus
                            label: Ui.strings["status." + view.effectiveStatus]
                        }
                    }
                }

                // Details.
                ZRGlassCard {
                    Layout.fillWidth: true
                    padding: 13
                    contentItem: ColumnLayout {
                        spacing: 10
                        Text {
                            text: Ui.strings["inspector.info"]
                            textFormat: Text.PlainText
                            font: ZRFonts.font(11.5, "semibold")
                            color: ZRTheme.slate
                        }
                        InfoRow {
                            objectName: "rowID"
                            label: Ui.strings["dash.device_id"]
                            value: view.hasDevice ? view.device.id : ""
                            mono: true
                        }
                        InfoRow {
                            label: Ui.strings["inspector.os"]
                            // What a device did not say is shown as unknown.
                            value: !view.hasDevice ? "" : view.device.osVersion || Ui.strings["inspector.unknown"]
                        }
                        InfoRow {
                            label: Ui.strings["inspector.arch"]
                            value: !view.hasDevice ? "" : view.device.architecture || Ui.strings["inspector.unknown"]
                        }
                        InfoRow {
                            objectName: "rowTrust"
                            label: Ui.strings["inspector.trust"]
                            value: view.hasDevice && view.device.isTrusted ? Ui.strings["inspector.trusted"] : Ui.strings["inspector.unverified"]
                        }
                        InfoRow {
                            objectName: "rowPassword"
                            label: Ui.strings["inspector.password"]
                            value: view.hasSavedPassword ? Ui.strings["inspector.password_saved"]
                                                         : Ui.strings["inspector.password_not_saved"]
                        }
                        InfoRow {
                            objectName: "rowEndpoint"
                            visible: view.hasDevice && !!view.device.directHost
                            label: Ui.strings["inspector.endpoint"]
                            value: view.hasDevice && view.device.directHost
                                ? view.device.directHost + ":" + String(view.device.directPort !== undefined && view.device.directPort !== null ? view.device.directPort : 49810)
                                : ""
                            mono: true
                        }
                        InfoRow {
                            label: Ui.strings["inspector.last_seen"]
                            objectName: "lastSeenRow"
                            // In the interface language's locale, month names included.
                            readonly property var dateLocale: Qt.locale(Ui.localeName)
                            value: view.hasDevice ? view.device.lastSeen.toLocaleDateString(dateLocale, Locale.ShortFormat) + " "
                                                   + view.device.lastSeen.toLocaleTimeString(dateLocale, Locale.ShortFormat) : ""
                        }
                    }
                }

                // Quick actions, for remote devices only.
                ZRGlassCard {
                    objectName: "quickActions"
                    visible: view.hasDevice && !view.device.isLocalMachine
                    Layout.fillWidth: true
                    padding: 13
                    contentItem: ColumnLayout {
                        spacing: 8
                        Text {
                            text: Ui.strings["inspector.quick_actions"]
                            textFormat: Text.PlainText
                            font: ZRFonts.font(11.5, "semibold")
                            color: ZRTheme.slate
                        }
                        PrimaryGradientButton {
                            objectName: "connectNowButton"
                            Layout.fillWidth: true
                            symbol: "play.fill"
                            text: Ui.strings["action.connect_now"]
                            onClicked: Devices.requestConnectTo(view.device.id)
                        }
                        SubtleDarkButton {
                            objectName: "editButton"
                            Layout.fillWidth: true
                            symbol: "key.fill"
                            text: Ui.strings["device.edit_password_ip"]
                            onClicked: Devices.editDevice(view.device.id)
                        }
                        SubtleDarkButton {
                            objectName: "favoriteButton"
                            Layout.fillWidth: true
                            symbol: view.hasDevice && view.device.isFavorite ? "star.slash" : "star"
                            text: view.hasDevice && view.device.isFavorite ? Ui.strings["action.unfavorite"] : Ui.strings["action.favorite"]
                            onClicked: Devices.toggleFavorite(view.device.id)
                        }
                        SubtleDarkButton {
                            objectName: "renameButton"
                            Layout.fillWidth: true
                            symbol: "pencil"
                            text: Ui.strings["action.rename"]
                            onClicked: {
                                view.newNameText = view.device.name
                                view.renaming = true
                            }
                        }
                        SubtleDarkButton {
                            objectName: "revokeButton"
                            visible: view.hasDevice && !!view.device.isTrusted
                            Layout.fillWidth: true
                            destructive: true
                            symbol: "hand.raised.slash"
                            text: Ui.strings["action.revoke_trust"]
                            onClicked: Devices.revokeTrust(view.device.id, view.device.name, false)
                        }
                        SubtleDarkButton {
                            objectName: "removeButton"
                            Layout.fillWidth: true
                            destructive: true
                            symbol: "trash"
                            text: Ui.strings["action.remove"]
                            onClicked: Devices.removeDevice(view.device.id, view.device.name, false)
                        }
                    }
                }
            }
        }
    }

    RenamePrompt {
        id: renamePrompt
        objectName: "renamePrompt"
        title: Ui.strings["action.rename"]
        text: view.newNameText
        cancelText: Ui.strings["action.cancel"]
        saveText: Ui.strings["action.save"]
        onTextEdited: (text) => view.newNameText = text
        onCancelled: view.renaming = false
        onSaved: {
            // The device shown when Save is pressed is the one renamed.
            if (view.hasDevice)
                Devices.renameDevice(view.device.id, view.newNameText)
            view.renaming = false
        }
    }
}
