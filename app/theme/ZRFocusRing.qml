import QtQuick

// The keyboard focus mark drawn around a control that Tab reached.
Rectangle {
    property real radius_: 8

    anchors.fill: parent
    anchors.margins: -3
    radius: radius_ + 3
    color: "transparent"
    border.width: 1.5
    border.color: ZRTheme.withAlpha(ZRTheme.emerald, 0.85)
}
