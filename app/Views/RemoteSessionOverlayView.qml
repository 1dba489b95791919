import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Zorvane.Theme
import Zorvane.Viewer
import Zorvane.State

// The controller's viewer over the whole window: the host's screen (or a waiting view until
// its first picture), a banner with two ways back while the link is down, and the session's
// floating toolbar, which collapses into a strip of three buttons. Built afresh each time it
// is shown: toolbar shown, picture fitted, mouse mode; control and clipboard as the engine has them.
Item {
    id: viewer

    // Read through the language's properties, so every text follows a change of language.

    property bool toolbarVisible: true
    property bool fitToWindow: true
    property bool controlEnabled: true
    property bool clipboardEnabled: true
    property string inputMode: "desktopMouse"
    readonly property alias canvas: canvas
    readonly property bool linkDown: Session.connectionState !== "connected"
    readonly property bool linkBusy: Session.connectionState === "connecting" || Session.connectionState === "reconnecting"
    readonly property string statusOverlayTitle: linkBusy
        ? Ui.strings["session.lost_reconnecting"]
        : Session.connectionState === "error" ? Ui.strings["session.interrupted"]
        : Ui.strings["session.ended"]
    // Whole numbers, fraction dropped; what is not a finite number shows as 0.
    function whole(value) {
        return isFinite(value) ? Math.trunc(value) : 0
    }
    // Without a link no picture comes, so no rate is shown.
    readonly property string telemetryLine: Session.telemetry.resolution
        + (linkDown ? "" : " \u00b7 " + whole(Session.telemetry.fps) + " FPS")
        + " \u00b7 " + whole(Session.telemetry.rttMs) + "ms"

    Component.onCompleted: {
        controlEnabled = Session.allowControlInput
        clipboardEnabled = Session.enableClipboardSync
        canvas.forceActiveFocus()
    }

    function forceExitViewer() {
        const window = Window.window
        if (window && window.visibility === Window.FullScreen)
            window.showNormal()
        canvas.releaseHeld()
        Session.exitViewer()
    }
    function toggleFullScreen() {
        const window = Window.window
        if (!window)
            return
        if (window.visibility === Window.FullScreen)
            window.showNormal()
        else
            window.showFullScreen()
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    RemoteCanvas {
        id: canvas
        objectName: "remoteCanvas"
        anchors.fill: parent
        screen: Session.screen
        fitToWindow: viewer.fitToWindow
        controlEnabled: viewer.controlEnabled
        inputMode: viewer.inputMode
        visible: hasFrame
    }

    ColumnLayout {
        objectName: "waitingView"
        visible: !canvas.hasFrame
        anchors.centerIn: parent
        spacing: 14
        ZRSpinner {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 22
            implicitHeight: 22
            color: ZRTheme.cyanAccent
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: Ui.strings["session.waiting_frame"]
            font: ZRFonts.font(14, "medium")
            color: Qt.rgba(1, 1, 1, 0.85)
        }
        Text {
            objectName: "waitingPeer"
            Layout.alignment: Qt.AlignHCenter
            text: Session.activePeerName + " \u00b7 " + Ui.strings["session.sas_label"] + ": " + Session.telemetry.sasCode
            textFormat: Text.PlainText
            font: ZRFonts.font(12, "regular", "monospaced")
            color: ZRTheme.cyanAccent
        }
    }

    // The floating toolbar, or the strip it collapses to.
    Item {
        id: toolbarFrame
        objectName: "toolbar"
        visible: opacity > 0
        opacity: viewer.toolbarVisible ? 1 : 0
        anchors.horizontalCenter: parent.horizontalCenter
        y: viewer.toolbarVisible ? 12 : -height
        width: Math.min(toolbarRow.implicitWidth + 28, viewer.width - 24)
        height: toolbarRow.implicitHeight + 16
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

        ZRShadow {
            color: Qt.rgba(0, 0, 0, 0.45)
            blur: 14
            offsetY: 6
            radius: 13
        }
        Rectangle {
            anchors.fill: parent
            radius: 13
            color: ZRTheme.withAlpha(ZRTheme.sidebarBg, 0.92)
            border.width: 1
            border.color: ZRTheme.glassHighlight
        }
        RowLayout {
            id: toolbarRow
            anchors.centerIn: parent
            width: parent.width - 28
            spacing: 7

            RubyAccentButton {
                objectName: "exitButton"
                focusPolicy: Qt.NoFocus
                text: Ui.strings["session.exit"]
                symbol: "xmark.circle.fill"
                font: ZRFonts.font(11.5, "bold")
                ToolTip.visible: hovered
                ToolTip.text: Ui.strings["session.exit_tip"]
                onClicked: viewer.forceExitViewer()
            }
            SubtleDarkButton {
                objectName: "reconnectButton"
                focusPolicy: Qt.NoFocus
                text: Ui.strings["session.reconnect"]
                symbol: "arrow.clockwise"
                font: ZRFonts.font(11.5, "bold")
                ToolTip.visible: hovered
                ToolTip.text: Ui.strings["session.reconnect_tip"]
                onClicked: Session.triggerImmediateReconnect()
            }
            ZRStatusPill {
                status: Session.connectionState
                label: Ui.strings["status." + Session.connectionState]
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Layout.minimumWidth: 60
                Text {
                    objectName: "peerName"
                    Layout.fillWidth: true
                    text: Session.activePeerName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: ZRFonts.font(12, "semibold")
                    color: "white"
                }
                Text {
                    objectName: "telemetryLine"
                    Layout.fillWidth: true
                    text: viewer.telemetryLine
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: ZRFonts.font(10, "regular", "monospaced")
                    color: ZRTheme.emerald
                }
            }
            Rectangle {
                implicitWidth: 1
                implicitHeight: 20
                color: ZRTheme.glassBorder
            }
            Rectangle {
                implicitWidth: modeRow.implicitWidth + 4
                implicitHeight: modeRow.implicitHeight + 4
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.06)
                Row {
                    id: modeRow
                    anchors.centerIn: parent
                    spacing: 3
                    Repeater {
                        model: [
                            { mode: "desktopMouse", label: Ui.strings["session.input_mouse"], icon: "cursorarrow" },
                            { mode: "touchStyle", label: Ui.strings["session.input_touch"], icon: "hand.tap" }
                        ]
                        delegate: ZRPlainButton {
                            id: pill
                            required property var modelData
                            readonly property bool selected: viewer.inputMode === modelData.mode
                            objectName: "modePill_" + modelData.mode
                            focusPolicy: Qt.NoFocus
                            implicitWidth: pillLabel.implicitWidth + 18
                            implicitHeight: pillLabel.implicitHeight + 10
                            onClicked: viewer.inputMode = modelData.mode
                            Rectangle {
                                anchors.fill: parent
                                radius: 6
                                color: pill.selected ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.55) : "transparent"
                            }
                            ZRButtonLabel {
                                id: pillLabel
                                anchors.centerIn: parent
                                text: pill.modelData.label
                                symbol: pill.modelData.icon
                                font: ZRFonts.font(11, "semibold")
                                color: pill.selected ? "white" : ZRTheme.slate
                            }
                        }
                    }
                }
            }
            Button {
                id: qualityButton
                objectName: "qualityButton"
                focusPolicy: Qt.NoFocus
                flat: true
                padding: 4
                background: Item {}
                contentItem: ZRButtonLabel {
                    text: Ui.strings["session.toolbar_quality"]
                    symbol: "sparkles.tv"
                    font: ZRFonts.font(11.5, "medium")
                    color: "white"
                }
                onClicked: qualityMenu.open()
                FontMetrics {
                    id: qualityTitles
                    font: ZRFonts.font(12.5) // a menu item's
                }
                DeviceMenu {
                    id: qualityMenu
                    objectName: "qualityMenu"
                    y: qualityButton.height
                    // As wide as the longest title, so none is cut.
                    width: Math.max(implicitWidth, widestTitle + leftPadding + rightPadding + 20) // and an item's padding
                    readonly property real widestTitle: {
                        let widest = 0
                        for (const preset of Settings.qualityPresets)
                            widest = Math.max(widest, qualityTitles.advanceWidth(Ui.strings["quality." + preset]))
                        return Math.ceil(widest)
                    }
                    Repeater {
                        model: Settings.qualityPresets
                        delegate: DeviceMenuItem {
                            required property string modelData
                            text: Ui.strings["quality." + modelData]
                            onTriggered: Session.changeQuality(modelData)
                        }
                    }
                }
            }
            SubtleDarkButton {
                objectName: "scaleButton"
                focusPolicy: Qt.NoFocus
                text: viewer.fitToWindow ? "Fit" : "1:1"
                symbol: viewer.fitToWindow ? "arrow.down.right.and.arrow.up.left" : "1.magnifyingglass"
                onClicked: viewer.fitToWindow = !viewer.fitToWindow
            }
            SubtleDarkButton {
                objectName: "controlButton"
                focusPolicy: Qt.NoFocus
                symbol: viewer.controlEnabled ? "cursorarrow.click.2" : "eye"
                contentItem: ZRSymbol {
                    name: viewer.controlEnabled ? "cursorarrow.click.2" : "eye"
                    color: viewer.controlEnabled ? ZRTheme.cyanAccent : ZRTheme.slate
                }
                ToolTip.visible: hovered
                ToolTip.text: viewer.controlEnabled ? Ui.strings["session.full_control"] : Ui.strings["session.view_only"]
                onClicked: {
                    viewer.controlEnabled = !viewer.controlEnabled
                    Session.allowControlInput = viewer.controlEnabled
                }
            }
            SubtleDarkButton {
                objectName: "clipboardButton"
                focusPolicy: Qt.NoFocus
                contentItem: ZRSymbol {
                    name: viewer.clipboardEnabled ? "doc.on.clipboard.fill" : "doc.on.clipboard"
                    color: viewer.clipboardEnabled ? ZRTheme.cyanAccent : ZRTheme.slate
                }
                ToolTip.visible: hovered
                ToolTip.text: Ui.strings["session.toolbar_clipboard"]
                onClicked: {
                    viewer.clipboardEnabled = !viewer.clipboardEnabled
                    Session.enableClipboardSync = viewer.clipboardEnabled
                }
            }
            SubtleDarkButton {
                objectName: "filesButton"
                focusPolicy: Qt.NoFocus
                contentItem: ZRSymbol { name: "arrow.up.arrow.down.circle" }
                ToolTip.visible: hovered
                ToolTip.text: Ui.strings["session.toolbar_files"]
                onClicked: {
                    canvas.releaseHeld()
                    Session.openFilesFromViewer()
                }
            }
            SubtleDarkButton {
                objectName: "fullScreenButton"
                focusPolicy: Qt.NoFocus
                contentItem: ZRSymbol { name: "arrow.up.left.and.arrow.down.right" }
                ToolTip.visible: hovered
                ToolTip.text: Ui.strings["session.toolbar_fullscreen"]
                onClicked: viewer.toggleFullScreen()
            }
            SubtleDarkButton {
                objectName: "hideButton"
                focusPolicy: Qt.NoFocus
                contentItem: ZRSymbol { name: "chevron.up" }
                onClicked: viewer.toolbarVisible = false
            }
        }
    }

    Row {
        objectName: "collapsedStrip"
        visible: opacity > 0
        opacity: viewer.toolbarVisible ? 0 : 1
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        spacing: 8

        Repeater {
            model: [
                { name: "exit", text: Ui.strings["session.exit"], icon: "xmark.circle.fill", weight: "bold",
                  fill: ZRTheme.withAlpha(ZRTheme.ruby, 0.92), h: 11 },
                { name: "reconnect", text: Ui.strings["session.reconnect"], icon: "arrow.clockwise.circle.fill",
                  weight: "bold", fill: ZRTheme.withAlpha(ZRTheme.emerald, 0.92), h: 11 },
                { name: "show", text: Ui.strings["session.toolbar_show"], icon: "chevron.down", weight: "semibold",
                  fill: ZRTheme.withAlpha(ZRTheme.sidebarBg, 0.88), h: 12 }
            ]
            delegate: ZRPlainButton {
                id: stripButton
                required property var modelData
                objectName: "strip_" + modelData.name
                focusPolicy: Qt.NoFocus
                implicitWidth: stripLabel.implicitWidth + 2 * modelData.h
                implicitHeight: stripLabel.implicitHeight + 10
                onClicked: {
                    if (modelData.name === "exit")
                        viewer.forceExitViewer()
                    else if (modelData.name === "reconnect")
                        Session.triggerImmediateReconnect()
                    else
                        viewer.toolbarVisible = true
                }
                Rectangle {
                    anchors.fill: parent
                    radius: height / 2
                    color: stripButton.modelData.fill
                    border.width: stripButton.modelData.name === "show" ? 1 : 0
                    border.color: ZRTheme.glassHighlight
                }
                ZRButtonLabel {
                    id: stripLabel
                    anchors.centerIn: parent
                    text: stripButton.modelData.text
                    symbol: stripButton.modelData.icon
                    font: ZRFonts.font(11, stripButton.modelData.weight)
                    color: "white"
                }
            }
        }
    }

    // The banner while the link is down, above everything else.
    Item {
        objectName: "disconnectBanner"
        visible: viewer.linkDown
        z: 30
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 34
        width: Math.min(bannerColumn.implicitWidth + 44, viewer.width - 24)
        height: bannerColumn.implicitHeight + 32

        ZRShadow {
            color: Qt.rgba(0, 0, 0, 0.65)
            blur: 20
            offsetY: 8
            radius: 18
        }
        Rectangle {
            anchors.fill: parent
            radius: 18
            color: ZRTheme.withAlpha(ZRTheme.sidebarBg, 0.95)
            border.width: 1.2
            border.color: ZRTheme.withAlpha(ZRTheme.ruby, 0.55)
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }
        ColumnLayout {
            id: bannerColumn
            anchors.centerIn: parent
            width: Math.min(implicitWidth, viewer.width - 68)
            spacing: 12
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10
                ZRSpinner {
                    visible: viewer.linkBusy
                    implicitWidth: 16
                    implicitHeight: 16
                    color: ZRTheme.emerald
                }
                ZRSymbol {
                    visible: !viewer.linkBusy
                    name: "wifi.exclamationmark"
                    size: 16
                    weight: "bold"
                    color: ZRTheme.ruby
                }
                Text {
                    objectName: "bannerTitle"
                    text: viewer.statusOverlayTitle
                    font: ZRFonts.font(13.5, "bold")
                    color: ZRTheme.platinum
                }
            }
            Text {
                objectName: "bannerDetail"
                visible: Session.connectionStatusText !== ""
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 520
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: Session.connectionStatusText
                font: ZRFonts.font(11.5)
                color: ZRTheme.slate
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10
                PrimaryGradientButton {
                    objectName: "reconnectNowButton"
                    compact: true
                    text: Ui.strings["session.reconnect_now"]
                    onClicked: Session.reconnectNow()
                }
                RubyAccentButton {
                    objectName: "exitViewerButton"
                    text: Ui.strings["session.exit_viewer"]
                    onClicked: viewer.forceExitViewer()
                }
            }
        }
    }
}
