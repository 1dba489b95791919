import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// Saves a remote machine by its device ID or host alias, with a name, an optional static
// address and port, a favourite flag and the host's unattended password (kept in the secret
// store). Opened on a saved device (`editing`), it edits that device.
Item {
    id: sheet

    property var editing: null
    // Whether the edited device had a saved password when it was read (and still has).
    property bool editedHasSavedPassword: false
    readonly property bool idBlank: deviceIDRow.text.trim() === ""


    function close() {
        if (editing)
            Ui.clearEditingDevice()
        else
            Ui.showAddDeviceSheet = false
    }

    function save() {
        if (Devices.saveDevice(editing ? editing.id : "", nameRow.text, deviceIDRow.text, passwordField.text,
                           hostRow.text, portRow.text, favoriteSwitch.checked))
            close()
    }

    function clearSaved() {
        Devices.clearSavedPassword(editing.id)
        passwordField.text = ""
        editedHasSavedPassword = false
    }

    // The sheet's fixed width, whatever its texts.
    implicitWidth: 460
    implicitHeight: body.implicitHeight

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 16

        Component.onCompleted: {
            if (!editing)
                return
            nameRow.text = editing.name
            deviceIDRow.text = editing.id
            hostRow.text = editing.directHost || ""
            portRow.text = editing.directPort !== undefined && editing.directPort !== null
                ? String(editing.directPort) : "49810"
            favoriteSwitch.checked = !!editing.isFavorite
            // The secret store may block: its answer arrives later.
            Devices.loadHostPassword(editing.id)
        }

        Connections {
            target: Devices
            function onHostPasswordLoaded(deviceID, password) {
                if (!sheet.editing || deviceID !== sheet.editing.id)
                    return
                if (passwordField.text === "")
                    passwordField.text = password
                sheet.editedHasSavedPassword = password !== ""
            }
        }

        SheetHeader {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: sheet.editing ? Ui.strings["device.edit_title"] : Ui.strings["dash.add_device"]
            onCloseClicked: sheet.close()
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 10

            LabeledField {
                id: nameRow
                objectName: "nameField"
                Layout.fillWidth: true
                label: Ui.strings["device.name_label"]
                placeholder: "PC Văn Phòng"
            }
            LabeledField {
                id: deviceIDRow
                objectName: "deviceIDField"
                Layout.fillWidth: true
                label: Ui.strings["device.target_label"]
                placeholder: Ui.strings["device.target_placeholder"]
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: Ui.strings["device.password_label"]
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: ZRFonts.font(11.5, "semibold")
                        color: ZRTheme.emerald
                    }
                    ZRPlainButton {
                        objectName: "clearSavedButton"
                        visible: !!sheet.editing && sheet.editedHasSavedPassword
                        onClicked: sheet.clearSaved()
                        contentItem: Text {
                            text: Ui.strings["device.clear_saved"]
                            textFormat: Text.PlainText
                            font: ZRFonts.font(11, "semibold")
                            color: ZRTheme.rose
                        }
                    }
                }
                ZRPasswordField {
                    id: passwordField
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    borderColor: ZRTheme.withAlpha(ZRTheme.emerald, 0.35)
                    fontSize: 13
                    verticalPadding: 8
                    placeholder: sheet.editing && sheet.editedHasSavedPassword
                        ? Ui.strings["device.password_placeholder"]
                        : "\u2022".repeat(8)
                }
            }
            LabeledField {
                id: hostRow
                objectName: "directHostField"
                Layout.fillWidth: true
                label: Ui.strings["device.static_host_label"]
                placeholder: "203.162.x.x (tùy chọn)"
            }
            LabeledField {
                id: portRow
                objectName: "directPortField"
                Layout.fillWidth: true
                label: Ui.strings["device.static_port_label"]
                placeholder: "49810"
                text: "49810"
            }
            ZRSwitch {
                id: favoriteSwitch
                objectName: "favoriteSwitch"
                text: Ui.strings["action.favorite"]
                fontSize: 12.5
                checked: true
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            Item { Layout.fillWidth: true }
            SubtleDarkButton {
                objectName: "cancelButton"
                text: Ui.strings["action.cancel"]
                onClicked: sheet.close()
            }
            PrimaryGradientButton {
                objectName: "saveButton"
                enabled: !sheet.idBlank
                text: Ui.strings["action.save"]
                onClicked: sheet.save()
            }
        }
    }
}
