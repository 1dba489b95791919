import QtQuick

// Not built yet.
PlaceholderSheet {
    title: app.strings["perm.banner_title"] || ""
    onCloseRequested: app.showPermissionsSheet = false
}
