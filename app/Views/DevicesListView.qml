import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvane.Theme
import Zorvane.State

// Every remote machine the application knows, saved or found nearby, as device cards, narrowed
// by the shared search text and by one quick filter. Only the grid scrolls.
Item {
    id: page

    // all, online, favorites or trusted; starts at all each time the page is shown.
    readonly property string filter: Devices.pageFilter
    readonly property var filters: ["all", "online", "favorites", "trusted"]
    readonly property var devices: Devices.pageDevices

    Component.onCompleted: Devices.pageFilter = "all"


    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "devicesTitle"
                Layout.fillWidth: true
                text: Ui.strings["nav.devices"]
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: ZRFonts.font(22, "bold", "rounded")
                color: "white"
            }
            PrimaryGradientButton {
                objectName: "addDeviceButton"
                symbol: "plus"
                text: Ui.strings["dash.add_device"]
                onClicked: Ui.showAddDeviceSheet = true
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: page.filters
                delegate: ZRPlainButton {
                    id: chip
                    required property string modelData
                    readonly property bool selected: page.filter === modelData
                    objectName: "chip:" + modelData
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 6
                    bottomPadding: 6
                    onClicked: Devices.pageFilter = modelData
                    contentItem: Text {
                        text: modelData.charAt(0).toUpperCase() + modelData.slice(1)
                        textFormat: Text.PlainText
                        font: ZRFonts.font(12, "semibold")
                        color: chip.selected ? "white" : ZRTheme.slate
                    }
                    background: Rectangle {
                        radius: height / 2
                        color: chip.selected ? ZRTheme.withAlpha(ZRTheme.electricBlue, 0.35) : Qt.rgba(1, 1, 1, 0.06)
                    }
                }
            }
            Item { Layout.fillWidth: true }
            ZRSearchBox {
                objectName: "devicesSearch"
                fieldWidth: 200
            }
        }

        Flickable {
            objectName: "devicesScroll"
            visible: page.devices.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: grid.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn; visible: grid.implicitHeight > parent.height }
            DeviceGrid {
                id: grid
                objectName: "devicesGrid"
                width: parent.width
                devices: page.devices
            }
        }

        ColumnLayout {
            objectName: "devicesEmpty"
            visible: page.devices.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10
            Item { Layout.fillHeight: true }
            ZRSymbol {
                Layout.alignment: Qt.AlignHCenter
                name: "desktopcomputer.trianglebadge.exclamationmark"
                size: 32
                color: ZRTheme.slate
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 360
                text: Ui.strings["dash.no_devices_title"]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: ZRFonts.font(14, "semibold")
                color: "white"
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.maximumWidth: 360
                text: Ui.strings["dash.no_devices_desc"]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: ZRFonts.font(12)
                color: ZRTheme.slate
            }
            Item { Layout.fillHeight: true }
        }
    }
}
