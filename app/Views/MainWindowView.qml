import QtQuick
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// The main window's content: the sidebar, the selected section's screen and, for the home and
// devices sections, the device inspector; over them the viewer or the connection's status, the
// toast, and the five sheets. It keeps nothing of its own: everything follows the state's
// singletons, so a new window over the same state shows the same section, sheets and toast.
Item {
    id: root

    readonly property bool showInspector: Ui.selectedTab === "home" || Ui.selectedTab === "devices"
    // Never together with the viewer, which shows its own banner for a lost link.
    readonly property bool showStatusOverlay: !Session.showRemoteViewer
        && (Session.connectionState === "connecting" || Session.connectionState === "reconnecting"
            || Session.connectionState === "error")

    // Each section's screen is built afresh when shown, so its own state (a chosen settings
    // section, a filter, a half-typed rename) goes with it.
    readonly property var screens: ({
        "home": dashboardScreen,
        "devices": devicesScreen,
        "sharing": sharingScreen,
        "files": filesScreen,
        "sessions": sessionsScreen,
        "settings": settingsScreen,
        "help": helpScreen
    })

    Component { id: dashboardScreen; DashboardView {} }
    Component { id: devicesScreen; DevicesListView {} }
    Component { id: sharingScreen; SharingGroupsView {} }
    Component { id: filesScreen; FileTransferView {} }
    Component { id: sessionsScreen; SessionsView {} }
    Component { id: settingsScreen; SettingsView {} }
    Component { id: helpScreen; HelpView {} }

    Rectangle {
        anchors.fill: parent
        color: ZRTheme.canvasBg
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            objectName: "sidebar"
            Layout.preferredWidth: 224
            Layout.fillHeight: true
        }
        Rectangle {
            objectName: "sidebarDivider"
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: ZRTheme.glassBorder
        }
        Loader {
            id: mainContent
            objectName: "mainContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: root.screens[Ui.selectedTab] || null
        }
        Rectangle {
            objectName: "inspectorDivider"
            visible: root.showInspector
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: ZRTheme.glassBorder
        }
        Loader {
            objectName: "inspector"
            active: root.showInspector
            visible: active
            Layout.preferredWidth: 295
            Layout.fillHeight: true
            sourceComponent: Rectangle {
                color: ZRTheme.withAlpha(ZRTheme.sidebarBg, 0.75)
                DeviceInspectorView {
                    anchors.fill: parent
                }
            }
        }
    }

    Loader {
        objectName: "viewerLayer"
        anchors.fill: parent
        z: 50
        active: Session.showRemoteViewer
        sourceComponent: RemoteSessionOverlayView {}
    }

    Loader {
        objectName: "statusLayer"
        anchors.fill: parent
        z: 60
        active: root.showStatusOverlay
        sourceComponent: GlobalConnectionStatusOverlay {}
    }

    // Where the section's heading ends on the right while it lies in the toast's band at the
    // top (0 when none does): the toast keeps clear of it. Found afresh for each toast.
    property real toastClearOf: 0
    readonly property var headingNames: ["pageTitle", "welcomeTitle", "devicesTitle", "sectionTitle"]
    function findHeading(item) {
        if (!item || !item.visible)
            return null
        if (headingNames.indexOf(item.objectName) >= 0)
            return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findHeading(children[i])
            if (found)
                return found
        }
        return null
    }
    function headingEnd() {
        if (Session.showRemoteViewer)
            return 0
        const heading = findHeading(mainContent.item)
        if (!heading)
            return 0
        const top = heading.mapToItem(root, 0, 0)
        if (top.y > 16 + 80 || top.y + heading.height < 16)
            return 0 // scrolled out of the band
        return heading.mapToItem(root, Math.min(heading.contentWidth, heading.width), 0).x
    }
    Connections {
        target: Ui
        function onToastMessageChanged() {
            root.toastClearOf = root.headingEnd()
        }
    }

    ToastPill {
        id: toast
        objectName: "toast"
        z: 80
        // At the top centre, moved right of the heading where it would cover it.
        readonly property real leftmost: root.toastClearOf > 0 ? root.toastClearOf + 16 : 16
        x: Math.max((root.width - width) / 2, leftmost)
        anchors.top: parent.top
        anchors.topMargin: 16
        maximumWidth: root.width - 16 - leftmost
        visible: Ui.toastMessage !== ""
        message: Ui.toastMessage
        isError: Ui.toastIsError
    }

    SheetHost {
        objectName: "permissionsSheet"
        item: Ui.showPermissionsSheet
        content: Component { OnboardingPermissionView {} }
        onDismissRequested: Ui.showPermissionsSheet = false
    }
    SheetHost {
        objectName: "addDeviceSheet"
        item: Ui.showAddDeviceSheet
        content: Component { AddDeviceSheet { editing: null } }
        onDismissRequested: Ui.showAddDeviceSheet = false
    }
    SheetHost {
        id: editSheet
        objectName: "editDeviceSheet"
        item: Ui.editingDevice
        key: item ? item.id : ""
        content: Component { AddDeviceSheet { editing: editSheet.shownItem } }
        onDismissRequested: Ui.clearEditingDevice()
    }
    SheetHost {
        id: promptSheet
        objectName: "connectPromptSheet"
        item: Ui.connectPromptDevice
        key: item ? item.id : ""
        content: Component { ConnectPromptSheet { device: promptSheet.shownItem } }
        onDismissRequested: Ui.clearConnectPromptDevice()
    }
    // Only an answer ends a request: the engine clears it, and the sheet follows.
    SheetHost {
        id: requestSheet
        objectName: "incomingRequestSheet"
        item: Session.pendingIncomingRequest
        key: item ? item.id : ""
        dismissible: false
        content: Component { IncomingRequestSheet { request: requestSheet.shownItem } }
    }
}
