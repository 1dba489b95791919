import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Zorvane.Theme

// A modal sheet over the window. It is shown while `item` is present (a true flag, a device,
// a request) and its content is built afresh whenever `key` changes, so another device or
// another request never inherits the last one's typing. Escape, when `dismissible`, asks the
// owner to clear what presents the sheet (`dismissRequested`); the sheet itself only follows
// `item`, so a sheet its owner keeps presenting stays up.
Popup {
    id: sheet

    property var item: null
    property string key: ""
    property bool dismissible: true
    // The content; it reads `shownItem`.
    property Component content: null
    // The item the content was built for; kept while the sheet closes.
    property var shownItem: null
    readonly property bool presented: item !== undefined && item !== null && item !== false
    readonly property alias loadedContent: loader.item

    signal dismissRequested()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    padding: 0
    focus: true
    closePolicy: dismissible ? Popup.CloseOnEscape : Popup.NoAutoClose

    onPresentedChanged: sync()
    onItemChanged: {
        if (presented)
            shownItem = item
    }
    onKeyChanged: {
        if (!presented)
            return
        loader.active = false
        shownItem = item
        loader.active = true
    }
    Component.onCompleted: sync()

    function sync() {
        if (presented) {
            shownItem = item
            loader.active = true
            open()
        } else {
            close()
        }
    }

    // Typing goes to the sheet's first text field (else its first control) as soon as it shows.
    onOpened: {
        const content = loader.item
        if (!content)
            return
        const inside = (item) => {
            for (let up = item; up; up = up.parent) {
                if (up === content)
                    return true
            }
            return false
        }
        let first = null
        let item = content.nextItemInFocusChain(true)
        for (let step = 0; item && inside(item) && step < 100; ++step) {
            if (item.cursorPosition !== undefined) {
                item.forceActiveFocus(Qt.TabFocusReason)
                return
            }
            if (!first)
                first = item
            const next = item.nextItemInFocusChain(true)
            if (next === first)
                break
            item = next
        }
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason)
    }

    onClosed: {
        loader.active = false
        if (presented) {
            dismissRequested()
            // An owner that keeps presenting keeps the sheet up.
            if (presented) {
                loader.active = true
                open()
            }
        }
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.45)
    }

    background: Rectangle {
        color: ZRTheme.sidebarBg
        radius: 12
        border.width: 1
        border.color: ZRTheme.glassBorder
    }

    contentItem: Loader {
        id: loader
        active: false
        sourceComponent: sheet.content
        focus: true
    }
}
