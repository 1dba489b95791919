import QtQuick

// Not built yet. `editing` is the device being edited, or null to add one.
PlaceholderSheet {
    property var editing: null

    title: editing ? editing.name : (app.strings["dash.add_device"] || "")
    onCloseRequested: editing ? app.clearEditingDevice() : app.showAddDeviceSheet = false
}
