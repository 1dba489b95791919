import QtQuick
import QtTest

// Renders the theme gallery and saves it as tests/artifacts/theme-gallery.png in the build tree.
Item {
    id: root
    width: 1180
    height: 1090

    Loader {
        id: loader
        source: "ThemeGallery.qml"
    }

    TestCase {
        name: "ThemeGallery"
        when: windowShown

        function test_saveGallery() {
            if (typeof themeProbe === "undefined")
                skip("needs the artifact folder of zr_theme_qml_tests")
            compare(loader.status, Loader.Ready)
            waitForRendering(loader.item)
            let saved = false
            let done = false
            const path = themeProbe.artifactPath("theme-gallery.png")
            verify(loader.item.grabToImage(result => {
                saved = result.saveToFile(path)
                done = true
            }))
            tryVerify(() => done, 5000)
            verify(saved, "could not save " + path)
        }
    }
}
