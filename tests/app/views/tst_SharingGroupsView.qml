import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The sharing page over the real application state and device store.
Item {
    id: root
    width: 900
    height: 700

    Component {
        id: pageComponent
        SharingGroupsView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "SharingGroupsView"
        when: windowShown

        function init() {
            Ui.setManualLanguage("en")
            rig.run()
        }

        function names(page) {
            const found = []
            const walk = function (item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (child.objectName === "trustedName")
                        found.push(child.text)
                    walk(child)
                }
            }
            walk(page.contentItem)
            return found
        }

        function test_trustedListAndRevoke() {
            const page = createTemporaryObject(pageComponent, root)
            verify(findChild(page, "noTrusted").visible)
            compare(names(page), [])

            rig.saveDevice("ZN-100-000-001", "First", true)
            rig.saveDevice("ZN-100-000-002", "Second", false)
            rig.saveDevice("ZN-100-000-003", "Third", true)
            verify(!findChild(page, "noTrusted").visible)
            const listed = names(page)
            const trustedInStore = rig.savedDevices().filter(d => d.isTrusted).map(d => d.name)
            compare(listed, trustedInStore)
            compare(listed.slice().sort(), ["First", "Third"])

            // Revoking takes the row away at once; the device stays saved with its key.
            waitForRendering(page)
            mouseClick(findChild(page, "revokeButton"))
            rig.run()
            const left = names(page)
            compare(left.length, 1)
            const revokedName = listed.filter(n => left.indexOf(n) < 0)[0]
            const saved = rig.savedDevices().filter(d => d.name === revokedName)[0]
            verify(saved)
            compare(saved.isTrusted, false)
            verify(saved.publicKeyBase64.length > 0)
        }

        function test_copy() {
            const page = createTemporaryObject(pageComponent, root)
            compare(findChild(page, "shareDeviceID").text, ThisDevice.deviceID)
            const button = findChild(page, "copyIDButton")
            compare(button.text, "Copy ID")
            compare(button.symbol, "doc.on.doc")
            mouseClick(button)
            compare(button.text, "Copied")
            compare(button.symbol, "checkmark")
            rig.advance(2000)
            compare(button.text, "Copy ID")
        }
    }
}
