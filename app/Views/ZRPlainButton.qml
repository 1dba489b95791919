import QtQuick
import QtQuick.Controls.Basic

// A button with no bezel of its own: its label and background are the caller's. Tab reaches
// it; Space, Return and Enter press it.
AbstractButton {

    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
