import QtQuick
import QtTest
import QtQuick.Controls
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

        // Show in Folder opens the file's folder; where no file manager answers, the toast
        // names the folder instead, so the user still learns where the file is.
        function test_showInFolder_data() {
            return [
                { tag: "file manager answers", answers: true, lang: "en", toast: "" },
                { tag: "no file manager", answers: false, lang: "en",
                  toast: "No file manager opened the folder. Received files are in /tmp/x" },
                { tag: "no file manager, vi", answers: false, lang: "vi",
                  toast: "Không có trình quản lý tệp nào mở thư mục. Tệp đã nhận nằm trong /tmp/x" },
            ]
        }
        function test_showInFolder(data) {
            Ui.setManualLanguage(data.lang)
            rig.advance(4000) // no toast from before
            rig.setFileManagerAnswers(data.answers)
            rig.setTransferRows([{ status: "completed", direction: "receive", savedPath: "/tmp/x/report.pdf" }])
            const page = createTemporaryObject(pageComponent, root)
            const before = rig.openedFolders().length
            mouseClick(visibleNamed(page, "finderButton")[0])
            rig.run()
            compare(rig.openedFolders().length, before + 1)
            compare(rig.openedFolders()[before], "/tmp/x")
            compare(Ui.toastMessage, data.toast)
            rig.advance(4000)
        }

        // The page names the folder the files really go to, in both languages.
        function test_subtitleNamesTheRealFolder_data() {
            return [{ tag: "en" }, { tag: "vi" }]
        }
        function test_subtitleNamesTheRealFolder(data) {
            Ui.setManualLanguage(data.tag)
            const page = createTemporaryObject(pageComponent, root)
            const subtitle = findChild(page, "pageSubtitle").text
            verify(subtitle.indexOf(rig.receivedFolder()) >= 0, subtitle)
            verify(subtitle.indexOf("~/Downloads") < 0, subtitle)
        }

        // Every text of a tree of items, chooser's included.
        function textsUnder(item, found) {
            if (item.text !== undefined && typeof item.text === "string" && item.visible)
                found.push(item.text)
            const children = item.children || []
            for (let i = 0; i < children.length; ++i)
                textsUnder(children[i], found)
            return found
        }

        // The file chooser counts sizes as the page does, 1,000 bytes to the kilobyte, and
        // writes dates in the interface's language.
        function test_chooserCountsSizesAsThePageDoes_data() {
            return [{ tag: "en", size: "1.5 MB" }, { tag: "vi", size: "1,5 MB" }]
        }
        function test_chooserCountsSizesAsThePageDoes(data) {
            Ui.setManualLanguage(data.tag)
            rig.setSession("connected", "controller")
            const file = rig.makeFile("chooser/sample.bin", 1500000)
            const page = createTemporaryObject(pageComponent, root)
            const dialog = findChild(page, "fileDialog")
            verify(dialog !== null)
            dialog.currentFolder = String(file).substring(0, String(file).lastIndexOf("/"))
            page.pickAndSendFile()
            const overlay = page.Overlay.overlay
            let texts = []
            tryVerify(() => {
                texts = textsUnder(overlay, [])
                return texts.indexOf("sample.bin") >= 0 && texts.some(t => /B$/.test(t))
            }, 5000)
            const sizes = texts.filter(t => /^\d[\d.,]* [KMG]?i?B$/.test(t))
            compare(sizes, [data.size])
            const dated = texts.filter(t => t.indexOf(String(new Date().getFullYear() % 100)) >= 0 && /\d/.test(t))
            verify(dated.length > 0, texts.join(" | "))
            if (data.tag === "vi")
                verify(!texts.some(t => /(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/.test(t)), texts.join(" | "))
            grabImage(page.Window.window.contentItem).save(rig.artifactPath("chooser_" + data.tag + ".png"))
            dialog.close()
            tryVerify(() => textsUnder(overlay, []).indexOf("sample.bin") < 0)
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
            TransferActivity.cancelTransfer(Transfers.get(0).id)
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
                TransferActivity.cancelTransfer(Transfers.get(row).id)
            rig.run()
        }
    }
}
