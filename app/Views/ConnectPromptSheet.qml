import QtQuick

// Not built yet. `device` is the device to connect to.
PlaceholderSheet {
    property var device: null

    title: device ? device.name : ""
    onCloseRequested: app.clearConnectPromptDevice()
}
