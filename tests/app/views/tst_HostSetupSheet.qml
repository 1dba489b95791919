import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The host set-up sheet: the alias, the passphrase and its minimum.
Item {
    id: root
    width: 520
    height: 420

    Component {
        id: sheetComponent
        HostSetupSheet {}
    }

    TestCase {
        id: testCase
        name: "HostSetupSheet"
        when: windowShown

        SignalSpy {
            id: closed
            signalName: "closeRequested"
        }

        function open() {
            const sheet = createTemporaryObject(sheetComponent, root)
            closed.target = sheet
            closed.clear()
            return sheet
        }

        function init() {
            Ui.setManualLanguage("en")
            rig.run()
        }

        function test_aliasIsTrimmedAndLowerCasedAndTheSheetCloses() {
            const sheet = open()
            findChild(sheet, "aliasField").text = "  Studio-BOX "
            mouseClick(findChild(sheet, "saveButton"))
            rig.settle()
            compare(rig.hostAliasSetting(), "studio-box")
            compare(Ui.toastMessage, "Saved Host & 24/7 Password!")
            compare(closed.count, 1)
            const again = open()
            compare(findChild(again, "aliasField").text, "studio-box")
            compare(findChild(again, "passphraseField").text, "")
            verify(!findChild(again, "statusLine").visible)
        }

        function test_passphraseMinimumIsTenCharacters_data() {
            return [
                { tag: "nine characters", passphrase: "abcdefghi", accepted: false },
                { tag: "ten with blanks around", passphrase: " abcdefgh ", accepted: true },
                { tag: "nine perceived characters from combining marks", passphrase: "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", accepted: false },
                { tag: "ten accented letters", passphrase: "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", accepted: true },
            ]
        }
        function test_passphraseMinimumIsTenCharacters(data) {
            const sheet = open()
            findChild(sheet, "aliasField").text = "kept-anyway"
            findChild(sheet, "passphraseField").text = data.passphrase
            mouseClick(findChild(sheet, "saveButton"))
            rig.settle()
            compare(rig.hostAliasSetting(), "kept-anyway")
            compare(closed.count, data.accepted ? 1 : 0)
            const status = findChild(sheet, "statusLine")
            if (data.accepted) {
                verify(rig.hasUnattendedPassphrase())
                verify(ThisDevice.hasUnattendedPassphrase)
            } else {
                verify(status.visible)
                compare(status.text, Ui.strings["settings.passphrase_too_short"])
                compare(findChild(sheet, "passphraseField").text, data.passphrase)
            }
        }

        function test_vietnameseToastNamesTheAliasOrTheDeviceID() {
            Ui.setManualLanguage("vi")
            rig.run()
            let sheet = open()
            findChild(sheet, "aliasField").text = ""
            mouseClick(findChild(sheet, "saveButton"))
            rig.settle()
            compare(Ui.toastMessage, "Đã lưu Host " + ThisDevice.deviceID + " & Mật khẩu 24/7!")
            sheet = open()
            findChild(sheet, "aliasField").text = "May-Nha"
            mouseClick(findChild(sheet, "saveButton"))
            rig.settle()
            compare(Ui.toastMessage, "Đã lưu Host may-nha & Mật khẩu 24/7!")
        }

        function test_cancelStoresNothing() {
            ThisDevice.saveHostSetup("before", "")
            rig.settle()
            const sheet = open()
            findChild(sheet, "aliasField").text = "after"
            mouseClick(findChild(sheet, "cancelButton"))
            compare(closed.count, 1)
            compare(rig.hostAliasSetting(), "before")
        }
    }
}
