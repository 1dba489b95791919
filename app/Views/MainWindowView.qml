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
            id: sidebarColumn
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
            id: inspectorColumn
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

    // The headings and the header's button that a toast must leave in sight: the window's
    // columns (sidebar, section, inspector) have theirs at the top, side by side, so at the
    // smallest window the top centre often falls on one of them.
    readonly property var keptInSight: ["appName", "appBrand", "pageTitle", "pageSubtitle", "welcomeTitle",
        "welcomeSubtitle", "devicesTitle", "settingsTitle", "sectionTitle", "inspectorTitle", "addDeviceButton"]
    function eachKeptInSight(item, visit) {
        if (!item || !item.visible)
            return
        if (keptInSight.indexOf(item.objectName) >= 0)
            visit(item)
        const children = item.children || []
        for (let i = 0; i < children.length; ++i)
            eachKeptInSight(children[i], visit)
    }
    // Whether a pill at (x, y) of the given size would cover any of them. Text counts as far as
    // it is drawn, not as far as its box reaches.
    function coversKeptInSight(x, y, width, height) {
        if (Session.showRemoteViewer)
            return false // the viewer covers the columns
        let covers = false
        for (const column of [sidebarColumn, mainContent.item, inspectorColumn.item]) {
            eachKeptInSight(column, item => {
                const isText = item.lineCount !== undefined
                const drawnWidth = isText ? Math.min(item.contentWidth, item.width) : item.width
                const drawnHeight = isText ? Math.min(item.contentHeight, item.height) : item.height
                const at = item.mapToItem(root, 0, 0)
                if (drawnWidth > 0 && drawnHeight > 0 && x < at.x + drawnWidth && at.x < x + width
                        && y < at.y + drawnHeight && at.y < y + height)
                    covers = true
            })
        }
        return covers
    }
    // Set for each toast, once it has its size: at the top centre, where nothing kept in
    // sight lies beneath it, else at the bottom centre.
    property bool toastAtBottom: false
    function placeToast() {
        toastAtBottom = Ui.toastMessage !== ""
            && coversKeptInSight((root.width - toast.width) / 2, toast.topMargin, toast.width, toast.height)
    }
    Connections {
        target: Ui
        function onToastMessageChanged() {
            root.placeToast()
        }
        // Another section's page, laid out first.
        function onSelectedTabChanged() {
            placeAfterLayout.restart()
        }
    }
    onWidthChanged: placeAfterLayout.restart()
    onHeightChanged: placeAfterLayout.restart()
    Timer {
        id: placeAfterLayout
        interval: 0
        onTriggered: root.placeToast()
    }

    ToastPill {
        id: toast
        objectName: "toast"
        z: 80
        readonly property real topMargin: 16
        x: (root.width - width) / 2
        y: root.toastAtBottom ? root.height - topMargin - height : topMargin
        maximumWidth: root.width - 2 * topMargin
        visible: Ui.toastMessage !== ""
        message: Ui.toastMessage
        isError: Ui.toastIsError
        // A new text, a new language or another window size: another size, perhaps another place.
        onWidthChanged: root.placeToast()
        onHeightChanged: root.placeToast()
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
