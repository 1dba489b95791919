import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The three sheets as the window presents them: their fixed widths, and rows that never
// overlap once wrapped texts have taken their height, in both languages.
Item {
    id: root
    width: 800
    height: 800

    Component { id: hostSetup; SheetHost { item: true; content: Component { HostSetupSheet {} } } }
    Component { id: addDevice; SheetHost { item: true; content: Component { AddDeviceSheet {} } } }
    Component {
        id: prompt
        SheetHost {
            item: true
            content: Component {
                ConnectPromptSheet { device: ({ id: "ZN-1", name: "A name long enough to need eliding in the sheet's title row" }) }
            }
        }
    }

    TestCase {
        name: "SheetLayout"
        when: windowShown

        // Every vertical stack in the sheet: its visible rows one below the other, each as tall
        // as its content asks.
        function checkColumn(column) {
            const vertical = (item) => /^QQuickColumn(Layout)?\(/.test(String(item))
            let bottom = 0
            for (let i = 0; i < column.children.length; ++i) {
                const row = column.children[i]
                if (!row.visible)
                    continue
                if (vertical(column)) {
                    verify(row.y >= bottom - 0.5, String(row) + " starts at " + row.y + ", above the row before's end, " + bottom)
                    fuzzyCompare(row.height, row.implicitHeight, 0.5)
                    bottom = row.y + row.height
                }
                checkColumn(row)
            }
        }

        function test_rowsStackWithoutOverlap_data() {
            const rows = []
            for (const language of ["en", "vi"]) {
                rows.push({ tag: "host set-up " + language, sheet: hostSetup, width: 460, language: language })
                rows.push({ tag: "add device " + language, sheet: addDevice, width: 460, language: language })
                rows.push({ tag: "connect prompt " + language, sheet: prompt, width: 470, language: language })
            }
            return rows
        }
        function test_rowsStackWithoutOverlap(data) {
            Ui.setManualLanguage(data.language)
            rig.run()
            const host = createTemporaryObject(data.sheet, root)
            waitForRendering(host.contentItem)
            const sheet = host.loadedContent
            compare(sheet.width, data.width)
            const body = sheet.children[0]
            checkColumn(body)
            const bottom = body.y + body.height
            verify(bottom <= sheet.height + 0.5)
            host.item = false
            Ui.setManualLanguage("en")
            rig.run()
        }
    }
}
