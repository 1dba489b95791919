import QtQuick
import QtTest
import Zorvane.Theme
import Zorvane.Views
import Zorvane.State

// The permission sheet over the real application state and permission manager, with checks
// the test can switch.
Item {
    id: root
    width: 700
    height: 600

    Component {
        id: sheetComponent
        // On the sheet host's plate, for the pictures.
        Rectangle {
            color: ZRTheme.sidebarBg
            width: content.width
            height: content.height
            OnboardingPermissionView {
                id: content
            }
        }
    }

    TestCase {
        name: "OnboardingPermissionView"
        when: windowShown

        function init() {
            Ui.setManualLanguage("en")
        }

        function showSheet(screen, accessibility) {
            rig.setPermissionChecks(screen, accessibility)
            const sheet = createTemporaryObject(sheetComponent, root)
            tryVerify(function () {
                rig.run()
                return Security.screenRecordingGranted === screen && Security.accessibilityGranted === accessibility
            }, 20000)
            waitForRendering(sheet)
            return sheet
        }

        function test_rows_data() {
            return [
                { tag: "both granted", screen: true, accessibility: true },
                { tag: "screen missing", screen: false, accessibility: true },
                { tag: "both missing", screen: false, accessibility: false }
            ]
        }
        function test_rows(data) {
            const sheet = showSheet(data.screen, data.accessibility)
            for (const [raw, granted] of [["screen", data.screen], ["accessibility", data.accessibility]]) {
                const row = findChild(sheet, "permission_" + raw)
                compare(findChild(row, "stateIcon").name, granted ? "checkmark.circle.fill"
                                                                   : "exclamationmark.circle.fill")
                compare(String(findChild(row, "stateIcon").color), String(granted ? ZRTheme.emerald : ZRTheme.amber))
                compare(findChild(row, "stateBadge").text, granted ? "Granted" : "Not Granted")
                const button = findChild(row, "guidanceButton")
                compare(button.visible, !granted)
                if (!granted) {
                    // What the system needs, since no settings pane grants it.
                    const guidance = findChild(row, "guidance")
                    verify(!guidance.visible)
                    mouseClick(button)
                    verify(guidance.visible)
                    verify(guidance.text.indexOf(raw === "screen" ? "X11" : "XTEST") >= 0, guidance.text)
                }
            }
            if (data.tag === "both missing") {
                for (const lang of ["en", "vi"]) {
                    Ui.setManualLanguage(lang)
                    rig.run()
                    waitForRendering(sheet)
                    grabImage(sheet).save(rig.artifactPath("permissions_missing_" + lang + ".png"))
                }
                Ui.setManualLanguage("en")
                rig.run()
            }
        }

        function test_recheckShowsFreshStates() {
            const sheet = showSheet(false, true)
            const button = findChild(findChild(sheet, "permission_screen"), "guidanceButton")
            verify(button.visible)
            // Granted meanwhile (an X11 session now): the sheet learns it only when asked.
            rig.setPermissionChecks(true, true)
            rig.run()
            verify(button.visible)
            mouseClick(findChild(sheet, "recheckButton"))
            tryVerify(function () { rig.run(); return !button.visible }, 20000)
            compare(findChild(findChild(sheet, "permission_screen"), "stateBadge").text, "Granted")
        }

        function test_close() {
            const sheet = showSheet(true, true)
            Ui.showPermissionsSheet = true
            mouseClick(findChild(sheet, "closeButton"))
            verify(!Ui.showPermissionsSheet)
        }
    }
}
