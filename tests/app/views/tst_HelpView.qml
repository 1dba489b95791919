import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// The help page: fixed texts, with only the headings following the language.
Item {
    id: root
    width: 700
    height: 400

    Component {
        id: pageComponent
        HelpView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "HelpView"
        when: windowShown

        function named(page, name) {
            const found = []
            const walk = function (item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (child.objectName === name)
                        found.push(child)
                    walk(child)
                }
            }
            walk(page.contentItem)
            return found
        }

        function test_languageChangesHeadingsOnly() {
            Ui.setManualLanguage("en")
            rig.run()
            const page = createTemporaryObject(pageComponent, root)
            const numbers = named(page, "stepNumber")
            compare(numbers.map(n => n.text), ["1", "2", "3", "4"])
            for (const n of numbers)
                compare(n.parent.width, 20)
            const english = named(page, "cardHeading").map(h => h.text)
            const steps = named(page, "stepText").map(s => s.text)
            compare(findChild(page, "pageTitle").text, "Help")

            Ui.setManualLanguage("vi")
            rig.run()
            const vietnamese = named(page, "cardHeading").map(h => h.text)
            compare(vietnamese.length, 3)
            for (let i = 0; i < 3; ++i)
                verify(vietnamese[i] !== english[i], vietnamese[i])
            compare(named(page, "stepText").map(s => s.text), steps)
            Ui.setManualLanguage("en")
            rig.run()
        }

        // Word for word, in either language.
        function test_fixedTextsReadAsWritten() {
            const page = createTemporaryObject(pageComponent, root)
            for (const language of ["en", "vi"]) {
                Ui.setManualLanguage(language)
                rig.run()
                compare(named(page, "stepText").map(s => s.text), [
                    "Grant Screen Recording & Accessibility permissions on the host computer via Setup Permissions.",
                    "Copy your Host computer's Device ID (ZN-XXX-XXX-XXX) or configure an Unattended Access passphrase in Settings \u2192 Security.",
                    "On your iPhone or another computer (4G/5G/Wi-Fi anywhere), enter the Device ID and tap Connect via Internet Relay.",
                    "Verify the 6-digit SAS Security Code on both computers before approving interactive sessions.",
                ])
                compare(named(page, "securityText")[0].text,
                        "\u2022 Mutual Ed25519 device identity stored in the keyring (Secret Service).\n"
                        + "\u2022 Ephemeral X25519 ECDH + HKDF-SHA256 + ChaCha20-Poly1305 AEAD packet encryption with monotonic anti-replay sequence numbers.\n"
                        + "\u2022 6-digit SAS verification code binds the session to both devices' keys.\n"
                        + "\u2022 Zero plaintext secrets, zero stealth mode, and instant tray Disconnect kill-switch.")
            }
            Ui.setManualLanguage("en")
            rig.run()
        }

        function test_scrollsWhenShort() {
            const page = createTemporaryObject(pageComponent, root)
            waitForRendering(page)
            verify(page.contentHeight > page.height, page.contentHeight + " vs " + page.height)
        }
    }
}
