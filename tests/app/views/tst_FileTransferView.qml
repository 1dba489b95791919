import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The file-transfer page over the real application state and file-transfer manager.
Item {
    id: root
    width: 900
    height: 700

    // The window's canvas, under the pictures.
    Rectangle {
        anchors.fill: parent
        color: ZRTheme.canvasBg
    }

    Component {
        id: pageComponent
        FileTransferView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "FileTransferView"
        when: windowShown

        function init() {
            Ui.setManualLanguage("en")
            rig.setTransferRows([])
            rig.setSession("offline", "idle")
        }

        function visibleNamed(page, name) {
            const found = []
            const walk = function (item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (child.objectName === name && child.visible)
                        found.push(child)
                    walk(child)
                }
            }
            walk(page.contentItem)
            return found
        }

        function test_noSession() {
            const page = createTemporaryObject(pageComponent, root)
            compare(findChild(page, "dropSymbol").name, "link.badge.plus")
            compare(findChild(page, "dropHint").text, "Connect to a device to send files.")
            verify(!findChild(page, "chooseFileButton").enabled)
            verify(findChild(page, "transfersEmpty").visible)
            rig.setSession("connected", "controller")
            compare(findChild(page, "dropSymbol").name, "arrow.up.doc.fill")
            verify(findChild(page, "chooseFileButton").enabled)
        }

        function test_rows() {
            rig.setTransferRows([
                { status: "transferring", direction: "send", progress: 0.4, fileSize: 1500000 },
                { status: "completed", direction: "send", fileSize: 0 },
                { status: "completed", direction: "receive", savedPath: "/tmp/x/report.pdf", fileSize: 2048 },
                { status: "cancelled", direction: "send" },
                { status: "failed", direction: "receive", errorMessage: "SHA-256 integrity mismatch" },
                { status: "pending", direction: "receive" }
            ])
            const page = createTemporaryObject(pageComponent, root)
            verify(!findChild(page, "transfersEmpty").visible)
            compare(visibleNamed(page, "cancelTransferButton").length, 2)
            compare(visibleNamed(page, "transferProgress").length, 1)
            compare(visibleNamed(page, "verifiedLabel").length, 2)
            // Only the received file can be shown in its folder.
            compare(visibleNamed(page, "finderButton").length, 1)
            const ends = visibleNamed(page, "endText").map(t => t.text)
            compare(ends, ["Cancelled", "SHA-256 integrity mismatch"])
            const details = visibleNamed(page, "transferDetail").map(t => t.text)
            compare(details[0], "1.5 MB \u00B7 Sending")
            verify(details[1].startsWith("0 "), details[1])
            compare(details[5].split(" \u00B7 ")[1], "Receiving")
            for (const lang of ["en", "vi"]) {
                Ui.setManualLanguage(lang)
                rig.run()
                waitForRendering(page)
                grabImage(page).save(rig.artifactPath("transfers_" + lang + ".png"))
            }
            Ui.setManualLanguage("en")
            rig.run()
        }

        function test_cancel() {
            rig.setSession("connected", "controller")
            const big = rig.makeFile("big.bin", 64 * 1024 * 1024)
            Settings.maxFileSizeMB = 100
            const page = createTemporaryObject(pageComponent, root)
            page.startSend(big)
            tryVerify(function () { rig.run(); return Transfers.count === 1 }, 20000)
            const cancel = visibleNamed(page, "cancelTransferButton")[0]
            mouseClick(cancel)
            tryVerify(function () { rig.run(); return Transfers.get(0).status === "cancelled" }, 20000)
            compare(visibleNamed(page, "cancelTransferButton").length, 0)
        }

        function test_sendErrorsAndRecovery() {
            rig.setSession("connected", "controller")
            Settings.maxFileSizeMB = 10
            const page = createTemporaryObject(pageComponent, root)
            const error = findChild(page, "errorLine")
            page.startSend(rig.makeFile("huge.bin", 11 * 1024 * 1024))
            tryVerify(function () { rig.run(); return error.visible }, 20000)
            compare(error.text, "File exceeds configured size limit.")
            compare(String(error.color), String(ZRTheme.rose))
            compare(Transfers.count, 0)

            // A file too large to hash in a blink: the send starts at once, the hashing goes on
            // elsewhere, and the window keeps drawing meanwhile.
            Settings.maxFileSizeMB = 2048
            page.startSend(rig.makeFile("small.bin", 300 * 1024 * 1024))
            tryVerify(function () { rig.run(); return !error.visible }, 20000)
            compare(Transfers.count, 1)
            compare(Transfers.get(0).fileName, "small.bin")
            compare(Transfers.get(0).status, "pending")
            app.cancelTransfer(Transfers.get(0).id)
            tryVerify(function () { rig.run(); return Transfers.get(0).status === "cancelled" }, 20000)
        }

        function test_drop() {
            const page = createTemporaryObject(pageComponent, root)
            verify(!page.acceptDrop([rig.makeFile("dropped.txt", 10)]))
            rig.run()
            compare(Transfers.count, 0)
            verify(!findChild(page, "errorLine").visible)

            rig.setSession("connected", "controller")
            verify(page.acceptDrop([rig.makeFile("a.txt", 1), rig.makeFile("b.txt", 2), rig.makeFile("c.txt", 3)]))
            tryVerify(function () { rig.run(); return Transfers.count === 3 }, 20000)
            // Offered in the order dropped; the list shows the newest first.
            compare([0, 1, 2].map(row => Transfers.get(row).fileName), ["c.txt", "b.txt", "a.txt"])
            for (let row = 0; row < Transfers.count; ++row)
                app.cancelTransfer(Transfers.get(row).id)
            rig.run()
        }
    }
}
