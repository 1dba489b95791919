import QtQuick

// Device cards in adaptive columns: as many columns of at least 225 points as fit the width,
// 14 points apart, each widened up to 300 points, the rows centred: the columns' row is centred
// and the cards fill it from its leading edge, so a single card starts where the first column does.
Item {
    id: root

    // A device list of the Devices singleton.
    property var devices: null
    readonly property real minimumColumn: 225
    readonly property real maximumColumn: 300
    readonly property real gap: 14
    readonly property int columns: Math.max(1, Math.floor((width + gap) / (minimumColumn + gap)))
    readonly property real columnWidth: Math.min(maximumColumn,
        Math.max(0, (width - gap * (columns - 1)) / columns))
    readonly property real rowWidth: columns * columnWidth + gap * (columns - 1)

    implicitHeight: grid.implicitHeight

    Grid {
        id: grid
        objectName: "deviceGrid"
        x: Math.max(0, (root.width - root.rowWidth) / 2)
        columns: root.columns
        columnSpacing: root.gap
        rowSpacing: root.gap

        Repeater {
            model: root.devices
            delegate: DeviceCardView {
                required property var record
                objectName: "card:" + record.id
                width: root.columnWidth
                device: record
            }
        }
    }
}
