import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import QtQuick.Controls.Basic

// The main window. The sections are placeholders until their pages exist; what they show
// is already the program's real state.
ApplicationWindow {
    id: window
    title: "Zorvane"
    width: 1280
    height: 800
    minimumWidth: 1080
    minimumHeight: 680
    visible: true
    color: "#0b1020"

    readonly property var sections: ["home", "devices", "sharing", "files", "sessions", "settings", "help"]
    // Read so that every text below is built again when the language changes.
    readonly property string language: app.language

    function tr(key) {
        return window.language.length >= 0 ? app.t(key) : key
    }

    function statusLine() {
        window.language
        if (app.connectionState === "connected")
            return app.t("status.connected") + ": " + app.activePeerName
        return app.t(app.allowIncomingConnections ? "status.agent_ready" : "status.agent_paused")
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 240
            color: "#0f1629"

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 6

                Label {
                    text: "Zorvane"
                    color: "white"
                    font.pixelSize: 20
                    font.bold: true
                    Layout.bottomMargin: 14
                }

                Repeater {
                    model: window.sections
                    delegate: ItemDelegate {
                        required property string modelData
                        Layout.fillWidth: true
                        text: window.tr("nav." + modelData)
                        highlighted: app.selectedTab === modelData
                        onClicked: app.selectedTab = modelData
                        contentItem: Label {
                            text: parent.text
                            color: parent.highlighted ? "white" : "#94a3b8"
                            font.pixelSize: 14
                        }
                        background: Rectangle {
                            radius: 8
                            color: parent.highlighted ? "#1e3a8a" : (parent.hovered ? "#172036" : "transparent")
                        }
                    }
                }

                Item { Layout.fillHeight: true }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: "#0b1020"

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 24
                spacing: 18

                Label {
                    objectName: "sectionTitle"
                    text: window.tr("nav." + app.selectedTab)
                    color: "white"
                    font.pixelSize: 22
                    font.bold: true
                }
                Label {
                    objectName: "deviceID"
                    text: app.deviceID
                    color: "white"
                    font.pixelSize: 28
                    font.family: "monospace"
                    textFormat: Text.PlainText
                }
                Label {
                    objectName: "statusLine"
                    text: window.statusLine()
                    color: "#94a3b8"
                    font.pixelSize: 13
                    textFormat: Text.PlainText
                }
            }

            Rectangle {
                visible: app.toastMessage !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 28
                width: toastText.implicitWidth + 36
                height: toastText.implicitHeight + 20
                radius: height / 2
                color: app.toastIsError ? "#7f1d1d" : "#1e293b"
                border.color: "#334155"
                z: 80

                Label {
                    id: toastText
                    anchors.centerIn: parent
                    text: app.toastMessage
                    color: "white"
                    textFormat: Text.PlainText
                }
            }
        }
    }
}
