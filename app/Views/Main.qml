import QtQuick
import QtQuick.Controls.Basic
import Zorvane.Theme

// The main window: dark, at least 1080 by 680, opening at 1280 by 800.
ApplicationWindow {
    id: window

    title: "Zorvane"
    width: 1280
    height: 800
    minimumWidth: 1080
    minimumHeight: 680
    visible: true
    color: ZRTheme.canvasBg

    MainWindowView {
        anchors.fill: parent
    }
}
